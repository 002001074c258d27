/*
 * Gives each test a fresh temporary root, a fake workspace, a catalogue reading that workspace, a
 * settings store in a file under the root, and English as the interface language. bundle only
 * writes a bundle to disk. install also registers it with the workspace, which is what the
 * catalogue sees.
 */
#pragma once

#include "app/catalogue/ApplicationCatalog.h"
#include "app/localization/L10n.h"
#include "app/platform/workspace/FakeWorkspace.h"
#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvern::testing {

// The interface language for the lifetime of the object.
class ScopedLanguage {
public:
    // Remembers the current language and restores it on destruction, so scopes nest.
    explicit ScopedLanguage(HalvernLanguage language) : previous(L10n::currentLanguage()) {
        L10n::State::shared().setLanguage(language);
    }
    ~ScopedLanguage() { L10n::State::shared().setLanguage(previous); }

private:
    HalvernLanguage previous;
};

// A temporary root with a workspace the test fills, its catalogue and standard defaults.
class BuiltInFixture : public ::testing::Test {
protected:
    // An application bundle <folder>/<name>.app carrying `identifier`.
    std::filesystem::path bundle(const std::string& name, const std::string& identifier,
                                 const std::string& extension = ".app") {
        // Writes an Info.plist with identifier, name, executable and application package type,
        // plus a one-line shell script as the executable. extension lets a test make ".APP" or
        // ".prefPane" folders.
        const auto url = root.path() / "Applications" / (name + extension);
        std::filesystem::create_directories(url / "Contents/MacOS");
        std::ofstream(url / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleName</key><string>" << name << "</string>"
            << "<key>CFBundleExecutable</key><string>" << name << "</string>"
            << "<key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n";
        std::ofstream(url / "Contents/MacOS" / name) << "#!/bin/sh\n";
        return url;
    }

    std::filesystem::path install(const std::string& name, const std::string& identifier) {
        const auto url = bundle(name, identifier);
        workspace.install(identifier, url);
        return url;
    }

    // Members are built in declaration order, so workspace exists before catalog takes it and root
    // exists before the store opens its file.
    TemporaryRoot root;
    app::FakeWorkspace workspace;
    ApplicationCatalog catalog{workspace};
    app::Settings store{std::make_shared<defaults::Defaults>(root.path() / "standard.sqlite", false)};
    ScopedLanguage english{HalvernLanguage::english};
};

} // namespace halvern::testing
