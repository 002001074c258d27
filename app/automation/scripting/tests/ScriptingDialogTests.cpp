/*
 * Exercises the two scripting dialogs through their real Qt windows: the consent question's caller
 * text, its localized wording for a single command, and the profile dialog's list of choices. Each
 * test asks, reaches the open window through openQuestion or openChoice, and answers by clicking a
 * button, accepting, rejecting or deleting the window. It then spins the event loop until the
 * callback has run and the window is gone. The language lives in shared L10n state that every
 * later test sees, so a test that changes it sets English back.
 */
#include "app/automation/scripting/ScriptingConsentDialog.h"
#include "app/automation/scripting/ScriptingProfileDialog.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Exact-text lookup; null means the label is absent, which the callers turn into a failed
// assertion naming that label.
QAbstractButton* button(QMessageBox& box, const QString& text) {
    for (auto* candidate : box.buttons()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

TEST(ScriptingConsentDialog, NamesTheCallerAsPlainTextAndAnswersByItsButtonsOrNotAtAll) {
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    ScriptingConsentDialog dialog;
    // Identity, display name and path all carry markup, so a rich-text rendering would change the
    // expected strings and fail the comparisons.
    const ScriptingCaller tool{"path:/opt/<b>tools</b>/<b>tool</b>", "<b>tool</b>", "/opt/<b>tools</b>/<b>tool</b>"};

    struct Case {
        const char* button; // none: the window is closed without a choice
        std::optional<bool> answer;
    };
    // Three endings per question: Allow yields true, the refusal button yields false, and deleting
    // the box without a click yields nullopt.
    for (const auto& testCase : {Case{"Allow", true}, Case{"Don’t Allow", false}, Case{nullptr, std::nullopt}}) {
        std::vector<std::optional<bool>> answers;
        // The question holds the caller, the scope, the command text and the desktop-action flag;
        // a program-scope question carries no command.
        dialog.ask({tool, ScriptingQuestion::Scope::program, {}, false},
                   [&](std::optional<bool> answer) { answers.push_back(answer); });
        auto* box = dialog.openQuestion();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "<b>tool</b> wants to control Halvern.");
        EXPECT_EQ(box->informativeText(),
                  "Program: /opt/<b>tools</b>/<b>tool</b>\n\n"
                  "It will be able to switch traffic control, apply profiles and resume automation.");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        if (testCase.button) {
            auto* choice = button(*box, testCase.button);
            ASSERT_TRUE(choice) << testCase.button;
            choice->click();
        } else {
            delete box;
        }
        // The answer can arrive before the dialog releases its window, and the next iteration asks
        // again on the same dialog, so both must hold.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !answers.empty() && !dialog.openQuestion(); }));
        EXPECT_EQ(answers, std::vector<std::optional<bool>>{testCase.answer}) << "answered exactly once";
    }
}

// Covers an interpreter caller in each language, and a question with no known caller that falls
// back to the unknown-program wording and the desktop-action explanation instead of a program
// path.
TEST(ScriptingConsentDialog, AQuestionAboutOneCommandSaysWhatItCoversInBothLanguages) {
    ScriptingConsentDialog dialog;
    // The fourth field marks the caller as an interpreter, which switches the informative text to
    // explaining why each of its commands is asked about.
    const ScriptingCaller shell{"path:/usr/bin/bash", "bash", "/usr/bin/bash", true};
    const struct {
        HalvernLanguage language;
        ScriptingQuestion question;
        const char* text;
        const char* informative;
        const char* allow;
    } cases[] = {
        {HalvernLanguage::english,
         {shell, ScriptingQuestion::Scope::oneCommand, "turn traffic control off", false},
         "bash asks Halvern to turn traffic control off.",
         "Program: /usr/bin/bash\n\nbash runs the commands of any program that starts it, so Halvern asks about "
         "each of its commands.",
         "Allow Once"},
        {HalvernLanguage::russian,
         {shell, ScriptingQuestion::Scope::oneCommand, "turn traffic control off", false},
         "bash просит Halvern выключить управление трафиком.",
         "Программа: /usr/bin/bash\n\nbash выполняет команды любой программы, которая её запускает, поэтому "
         "Halvern спрашивает о каждой её команде.",
         "Разрешить один раз"},
        {HalvernLanguage::english,
         {std::nullopt, ScriptingQuestion::Scope::oneCommand, "resume automation", true},
         "An unknown program asks Halvern to resume automation.",
         "Desktop actions of a program you have not allowed are confirmed each time.",
         "Allow Once"},
        {HalvernLanguage::russian,
         {std::nullopt, ScriptingQuestion::Scope::oneCommand, "turn traffic control on", true},
         "Неизвестная программа просит Halvern включить управление трафиком.",
         "Действия рабочего стола от программы, которой вы не разрешили управлять Halvern, подтверждаются каждый "
         "раз.",
         "Разрешить один раз"},
    };
    for (const auto& test : cases) {
        L10n::State::shared().setLanguage(test.language);
        std::optional<bool> answered;
        // Each row asks on the same dialog object, so every earlier question must be fully closed
        // before the next ask.
        dialog.ask(test.question, [&](std::optional<bool> answer) { answered = answer; });
        auto* box = dialog.openQuestion();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QString::fromUtf8(test.text));
        EXPECT_EQ(box->informativeText(), QString::fromUtf8(test.informative));
        auto* allow = button(*box, QString::fromUtf8(test.allow));
        ASSERT_TRUE(allow) << test.allow;
        allow->click();
        ASSERT_TRUE(testing::processEventsUntil([&] { return answered.has_value() && !dialog.openQuestion(); }));
        EXPECT_EQ(answered, true);
    }
    // Restores English because the language is shared state and the other tests expect English
    // labels.
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

TEST(ScriptingProfileDialog, PicksAProfileByItsNameTellingSharedNamesApartOrNone) {
    ScriptingProfileDialog dialog;
    // Two profiles share the name Twin, so the list must tell them apart by identifier while the
    // unique Hotel is shown bare.
    const std::vector<scripting::ProfileEntity> profiles = {{"A-1", "Hotel"}, {"B-2", "Twin"}, {"C-3", "Twin"}};
    struct Case {
        QString item; // empty: the window is closed without a choice
        std::optional<QString> chosen;
    };
    // The chosen value is the identifier behind the item, e.g. picking "Twin (C-3)" yields C-3 and
    // picking "Hotel" yields A-1.
    for (const auto& testCase : {Case{"Hotel", "A-1"}, Case{"Twin (C-3)", "C-3"}, Case{"", std::nullopt}}) {
        std::vector<std::optional<QString>> answers;
        dialog.choose(profiles, [&](std::optional<QString> chosen) { answers.push_back(chosen); });
        auto* window = dialog.openChoice();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->comboBoxItems(), (QStringList{"Hotel", "Twin (B-2)", "Twin (C-3)"}));
        if (testCase.item.isEmpty()) {
            // Rejecting stands for closing without a choice and must produce nullopt rather than
            // an empty string.
            window->reject();
        } else {
            window->setTextValue(testCase.item);
            window->accept();
        }
        ASSERT_TRUE(testing::processEventsUntil([&] { return !answers.empty() && !dialog.openChoice(); }));
        EXPECT_EQ(answers, std::vector<std::optional<QString>>{testCase.chosen});
    }
}

} // namespace
} // namespace halvern
