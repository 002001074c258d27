/*
 * Gives each editor test the coordinator and controller of AutomationFixture, stores the test
 * configuration, checks that it was kept as given, and opens a shown view over it. stored and
 * profile read back what the controller holds. type and choose drive a line edit or the picker so
 * that the view's handlers see the same signals user input would send.
 */
#pragma once

#include "app/automation/controller/tests/AutomationFixture.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/automation-editor/AutomationEditing.h"
#include "app/settings/automation-editor/AutomationScheduleSection.h"
#include "app/settings/automation-editor/AutomationSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <memory>

namespace halvern::testing {

// The editor over the real coordinator and automation controller, with a test configuration: two
// profiles (the first with two rules), a schedule for the first and a saved network.
class AutomationEditorFixture : public AutomationFixture {
protected:
    static constexpr const char* savedNetworkFingerprint =
        "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

    void SetUp() override {
        make();
        auto configuration = withProfile();
        configuration.profiles.push_back(AutomationProfile{uuid(2), "Office", std::nullopt, {}, std::nullopt});
        configuration.schedules.push_back(AutomationSchedule{uuid(10), false, uuid(1), {2, 3}, 540, 1080});
        configuration.savedNetworks =
            std::vector{AutomationSavedNetwork{uuid(20), "Café & Bar", savedNetworkFingerprint, std::nullopt, {}}};
        configuration.remembersWiFi = true;
        automation->setConfiguration(configuration);
        // Confirms the controller kept the configuration unchanged, so later expectations can
        // compare with the values set here.
        ASSERT_EQ(automation->configuration(), configuration);
        // Created only after the configuration is in place, so the view's first draw already has
        // both profiles.
        view = std::make_unique<AutomationSettingsView>(*coordinator, settings);
        view->resize(760, 900);
        // Shown here, so showEvent has run before any test body starts.
        view->show();
    }

    const AutomationConfiguration& stored() const { return automation->configuration(); }
    const AutomationProfile& profile(int n) const { return *stored().profile(uuid(n)); }

    // Types into a field and finishes editing as Return does.
    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->setText(text);
        // QLineEdit::setText clears the modified flag, so it is set again as typing would leave it
        // before editingFinished is sent.
        field->setModified(true);
        Q_EMIT field->editingFinished();
    }
    static void choose(QComboBox* picker, const QVariant& value) {
        const int index = picker->findData(value);
        // A value the picker does not hold fails the test instead of selecting index -1.
        ASSERT_GE(index, 0);
        picker->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which only user choices send, so it is emitted
        // by hand to reach the view's handler.
        Q_EMIT picker->activated(index);
    }
    static QString id(int n) { return QString::fromStdString(uuid(n).text()); }

    std::unique_ptr<AutomationSettingsView> view;
};

} // namespace halvern::testing
