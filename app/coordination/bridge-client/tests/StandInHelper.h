#pragma once

#include "tests/support/LineProcess.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace halvern::testing {

// The stand-in helper (BridgeStandIn.cpp) as a test drives it.
class StandInHelper {
public:
    explicit StandInHelper(const std::filesystem::path& program) : process(program) { expect("ready"); }

    // Sends a command and waits for its acknowledgement.
    void command(const std::string& line) {
        process.send(line);
        expect("ok");
    }

    // Waits for the line; lines before it are kept, since the stand-in prints from several threads.
    void expect(const std::string& wanted) {
        if (const auto found = std::find(early.begin(), early.end(), wanted); found != early.end()) {
            early.erase(found);
            return;
        }
        for (auto line = process.nextLine(); line; line = process.nextLine()) {
            if (*line == wanted) {
                return;
            }
            early.push_back(std::move(*line));
        }
        ADD_FAILURE() << "the helper did not print: " << wanted;
    }

    // Waits for the line, calling `poke` whenever the stand-in has been quiet for a moment: for lines that
    // come only once the test has moved something along (a clock).
    void expectWhile(const std::string& wanted, const std::function<void()>& poke, int rounds = 300) {
        if (const auto found = std::find(early.begin(), early.end(), wanted); found != early.end()) {
            early.erase(found);
            return;
        }
        for (int round = 0; round < rounds; ++round) {
            for (auto line = process.nextLine(0.5); line; line = process.nextLine(0.5)) {
                if (*line == wanted) {
                    return;
                }
                early.push_back(std::move(*line));
            }
            poke();
        }
        ADD_FAILURE() << "the helper did not print: " << wanted;
    }

    // How often it printed the line unasked for (and forgets them), once every command sent so far is
    // acknowledged.
    std::size_t countOf(const std::string& line) {
        command("sync");
        const auto count = static_cast<std::size_t>(std::count(early.begin(), early.end(), line));
        early.erase(std::remove(early.begin(), early.end(), line), early.end());
        return count;
    }

    // The calls it received and no test waited for, once every command sent so far is acknowledged.
    std::vector<std::string> unexpectedCalls() {
        command("sync");
        std::vector<std::string> calls;
        for (const auto& line : early) {
            if (line.rfind("received ", 0) == 0) {
                calls.push_back(line);
            }
        }
        return calls;
    }

private:
    LineProcess process;
    std::vector<std::string> early;
};

} // namespace halvern::testing
