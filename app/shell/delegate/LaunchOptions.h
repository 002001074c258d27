#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The recovery switch: anywhere among the arguments, it makes the launch turn the network filter off
// and quit, and nothing else.
inline constexpr const char* disableNetworkFilterArgument = "--disable-network-filter";

bool isRecoveryLaunch(const std::vector<std::string>& arguments);

// A launch that only answers on its terminal and ends: `--help` or `--version` anywhere among the arguments
// (the first of them counts, over any other option). It starts nothing of the app: no window, no claim on the
// single instance, no connection.
enum class TerminalQuestion { help, version };
std::optional<TerminalQuestion> terminalQuestion(const std::vector<std::string>& arguments);

// The answer, in the interface language, each line ending in a line break: the usage and the options, or the
// version.
std::string terminalAnswer(TerminalQuestion question);

// Writes the answer in the interface language the user chose (read from the stored settings, which it does
// not change) on standard output; the status the launch ends with.
int answerOnTerminal(TerminalQuestion question);

// A recovery launch's output, before Qt starts: its terminal is for the sentence that says what came of it, so
// Halvern's log lines and Qt's messages go to the system log alone; and it shows no window, so it needs no
// display (Qt's offscreen platform), also in a terminal without one.
void prepareRecoveryLaunch();

} // namespace halvern
