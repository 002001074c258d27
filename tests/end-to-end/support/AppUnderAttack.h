#pragma once

#include "tests/end-to-end/support/Attacker.h"
#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The app as a program of its own user meets it: Halvern running as nobody (the attacker's user too) under the
// test's root on Qt's offscreen platform, with a session bus of nobody's and its standard defaults in the user's
// own file (no helper runs): network control set up and on, and one program allowed to control Halvern. Copies
// of the scripting attacker stand at two paths, `approved` (the program allowed) and `refused` (not asked
// about), beside the build's halvern-ctl.
namespace halvern::testing {

class AppUnderAttack : public ::testing::Test {
protected:
    // Skips the test unless it may run programs as nobody.
    void SetUp() override;

    // Starts the app with `environment` on top of its own, and `arguments`, and waits until it serves its
    // automation on the bus (the end of its launch), which the approved program's halvern-ctl call shows.
    void startApp(const std::map<std::string, std::string>& environment = {},
                  const std::vector<std::string>& arguments = {});
    // The environment of the app's user: its bus, its runtime folder.
    std::map<std::string, std::string> userEnvironment() const;
    // Reads the app's output until a line holds `text`: whether one did (before it ended or fell silent).
    bool appPrints(const std::string& text);
    // Whether the stored traffic-control switch is on, as the app stored it.
    bool storedControlIsOn() const;
    // Stores the user's consent for the program at `program` to control Halvern, as the app stores it once the
    // user allows it: for that file.
    static void allowProgram(const std::filesystem::path& program);

    TemporaryRoot root;
    std::filesystem::path tools;
    std::filesystem::path halvern;
    std::filesystem::path ctl;
    std::filesystem::path approved;
    std::filesystem::path refused;
    std::filesystem::path runtime;
    std::unique_ptr<Attacker> bus;
    std::string busAddress;
    std::unique_ptr<Attacker> app;
};

} // namespace halvern::testing
