/*
 * Drives a ScriptingConsentDialog through one question per case. It checks that the caller's name
 * is shown literally rather than as markup. It also checks that the callback gets true, false or
 * no answer, depending on which button was clicked or whether the box was destroyed.
 */
#include "app/automation/scripting/ScriptingConsentDialog.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Looks a button up by its exact visible text and returns null when none matches, so the test can
// fail naming the missing label.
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

    struct Case {
        const char* button; // none: the window is closed without a choice
        std::optional<bool> answer;
    };
    for (const auto& testCase : {Case{"Allow", true}, Case{"Don’t Allow", false}, Case{nullptr, std::nullopt}}) {
        std::vector<std::optional<bool>> answers;
        dialog.ask({"path:/usr/bin/<b>tool</b>", "<b>tool</b>"}, [&](std::optional<bool> answer) { answers.push_back(answer); });
        auto* box = dialog.openQuestion();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "<b>tool</b> wants to control Halvern.");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        if (testCase.button) {
            auto* choice = button(*box, testCase.button);
            ASSERT_TRUE(choice) << testCase.button;
            choice->click();
        } else {
            delete box;
        }
        // Both conditions are needed: the next case asks again on the same dialog, which must have
        // let go of the previous window.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !answers.empty() && !dialog.openQuestion(); }));
        EXPECT_EQ(answers, std::vector<std::optional<bool>>{testCase.answer}) << "answered exactly once";
    }
}

} // namespace
} // namespace halvern
