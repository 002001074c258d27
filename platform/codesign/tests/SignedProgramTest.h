#pragma once

#include "tests/support/Signing.h"
#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace halvern::codesign {

// A temporary root with its trust store, and copies of a program that sleeps, signed as a test asks.
class SignedProgramTest : public ::testing::Test {
protected:
    // A copy of the sleeping program at <root>/bin/<name>: signed under `identity`, or unsigned.
    std::filesystem::path program(const std::string& name,
                                  const std::optional<testing::TestIdentity>& identity) {
        const auto path = root.path() / "bin" / name;
        if (identity) {
            return signing.signedCopy(testing::sleepingProgram(), path, *identity);
        }
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(testing::sleepingProgram(), path);
        return path;
    }

    // <root>/Applications/Example.app (com.example.app), its main executable Contents/MacOS/Example,
    // signed with the development key under the team TEAMEXAMPLE.
    std::filesystem::path exampleBundle() {
        testing::BundleLayout layout;
        layout.name = "Example";
        layout.bundleIdentifier = "com.example.app";
        layout.executableName = "Example";
        return signing.makeBundle(
            root.path() / "Applications", layout,
            testing::TestIdentity{testing::TestKey::development, "com.example.app", "TEAMEXAMPLE"});
    }

    testing::TemporaryRoot root;
    testing::TestSigning signing{root};
};

} // namespace halvern::codesign
