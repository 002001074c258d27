/*
 * Reads the launch arguments and answers the terminal-only launches. terminalQuestion and
 * isRecoveryLaunch classify the arguments, and terminalAnswer builds the help text by wrapping
 * localized phrases to the terminal width. answerOnTerminal picks the stored interface language
 * before it builds that text. prepareRecoveryLaunch must run before the QApplication exists,
 * because the platform variable it sets is read when Qt starts.
 */
#include "app/shell/delegate/LaunchOptions.h"

#include "app/localization/L10n.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Logger.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace halvern {
namespace {

// Qt debug and info messages become debug lines, warnings become default ones, and critical and
// fatal become errors; a message without a category is logged under "default".
void logQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const Logger qt("org.qt-project", context.category != nullptr ? context.category : "default");
    const auto level = type == QtDebugMsg || type == QtInfoMsg ? Logger::Level::debug : type == QtWarningMsg
                                                                                          ? Logger::Level::defaultLevel
                                                                                          : Logger::Level::error;
    qt.write(level, message.toStdString());
}

// Characters, not bytes, of UTF-8 text.
std::size_t widthOf(std::string_view text) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts as
    // one.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

// `prefix`, then `text` broken at blanks into lines of at most `width` characters (a longer word stands
// alone), each line after the first indented by `indent` blanks, each ending in a line break.
std::string wrapped(std::string_view prefix, std::string_view text, std::size_t width, std::size_t indent) {
    std::string out(prefix);
    std::size_t column = widthOf(prefix);
    while (!text.empty()) {
        const auto end = text.find(' ');
        const auto word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A break happens only past the indent, so a line's first word is placed even when it
        // alone exceeds the width; at column 75 with width 79, a 5-character word gives 75+1+5=81
        // and goes to a new line.
        if (column > indent && column + 1 + widthOf(word) > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += widthOf(word);
    }
    return out + "\n";
}

constexpr std::size_t terminalWidth = 79;

// An option's line: its name in a column of its own, then what it does.
std::string optionLine(std::string_view option, std::string_view phrase) {
    constexpr std::size_t column = 28;
    std::string name = "  " + std::string(option);
    // "  --help" (8) is padded to column 28; a name reaching 27 or more gets two blanks after it
    // instead.
    name.resize(std::max(name.size() + 2, column), ' ');
    return wrapped(name, L10n::text(phrase), terminalWidth, column);
}

} // namespace

std::optional<TerminalQuestion> terminalQuestion(const std::vector<std::string>& arguments) {
    // Scans in argument order, so whichever of --help or --version comes first wins.
    for (const auto& argument : arguments) {
        if (argument == "--help") {
            return TerminalQuestion::help;
        }
        if (argument == "--version") {
            return TerminalQuestion::version;
        }
    }
    return std::nullopt;
}

std::string terminalAnswer(TerminalQuestion question) {
    if (question == TerminalQuestion::version) {
        return L10n::text("Halvern {0} (build {1})", {HALVERN_SHORT_VERSION, HALVERN_BUILD_VERSION}) + "\n";
    }
    return L10n::text("Usage: Halvern [OPTION]") + "\n" +
           wrapped({},
                   L10n::text(
                       "Halvern, a per-application network firewall and traffic monitor. Started without an "
                       "option, it lives in the system tray (or opens its panel as a window where there is "
                       "none); started again, it opens the panel of the one that runs."),
                   terminalWidth, 0) +
           "\n" +
           optionLine(
               disableNetworkFilterArgument,
               "the emergency exit: turn the network filter off, store traffic control as off and quit, "
               "saying what was done; on an installation an administrator approves it") +
           optionLine("--help", "show this help and quit") +
           optionLine("--version", "show the version and quit");
}

int answerOnTerminal(TerminalQuestion question) {
    // The language must be set before terminalAnswer runs, because every phrase is looked up in
    // the current language.
    L10n::State::shared().setLanguage(
        L10n::State::storedLanguage(defaults::Defaults::standard()->string(L10n::interfaceLanguageKey)));
    const auto answer = terminalAnswer(question);
    const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
    // The flush runs even after a short write, and both must succeed for EXIT_SUCCESS.
    return std::fflush(stdout) == 0 && written ? EXIT_SUCCESS : EXIT_FAILURE;
}

bool isRecoveryLaunch(const std::vector<std::string>& arguments) {
    // Only an exact match counts; a form such as "--disable-network-filter=1" is not a recovery
    // launch.
    return std::find(arguments.begin(), arguments.end(), disableNetworkFilterArgument) != arguments.end();
}

void prepareRecoveryLaunch() {
    setLogSink(&writeToSystemLog);
    qInstallMessageHandler(&logQtMessage);
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace halvern
