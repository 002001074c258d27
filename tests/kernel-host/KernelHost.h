#pragma once

#include "tests/end-to-end/support/Programs.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace halvern::testing {

// How long a set-up waits for the kernel host to start, or for its rules to hold: generous, since the wait
// ends as soon as the condition holds and a busy machine may take a minute to start the sanitized programs.
inline constexpr double hostPatience = 120;
// How long a program a test runs may take before it is killed, and a client's own limit a little less:
// generous as well, since a program that is done returns at once.
inline constexpr double programPatience = 60;
inline constexpr const char* clientTimeLimit = "50";

// How long a test lets the extension take to end on SIGTERM: it keeps a bound of 5 s itself, the rest is for
// a busy machine.
inline constexpr double stopPatience = 30;

// The extension as a kernel host, loopback filtered (and without its BPF programs unless `senderPrograms`),
// its log going to `log`; `program`, when given, is another build of the extension (a mutant). Nothing waited for.
std::unique_ptr<BackgroundProgram> launchKernelExtension(const std::filesystem::path& log, bool senderPrograms = true,
                                                         const std::filesystem::path& program = {});

// Starts the extension as the kernel host of this network namespace, loopback filtered (and without its BPF
// programs unless `senderPrograms`), and enables it in the filter configuration; returns once the host says it
// filters (a test failure otherwise). Its log goes to `log`; `program` as above.
void startKernelHost(const std::filesystem::path& log, std::unique_ptr<BackgroundProgram>& host,
                     bool senderPrograms = true, const std::filesystem::path& program = {});

// Waits until the rules are in force: the blocked program's connect (`refusedOne`, which says what it got) is
// refused and the allowed one's (`letOne`) connects. On failure it says what each got last, the first under the name
// `refusedName`.
::testing::AssertionResult rulesInForce(const std::function<std::string()>& refusedOne,
                                        const std::function<std::string()>& letOne, double patience = hostPatience,
                                        const std::string& refusedName = "blocked");

} // namespace halvern::testing
