#pragma once

#include "app/settings/window/HalvernSettingsSection.h"

#include <QObject>

#include <optional>

namespace halvern {

// The section the settings window shows, kept for the whole run so that the window opens again on
// the last one. GUI thread.
class HalvernSettingsNavigation : public QObject {
    Q_OBJECT
public:
    // The one instance, made at first use on the traffic section.
    static HalvernSettingsNavigation& shared();

    const std::optional<HalvernSettingsSection>& selection() const { return current; }
    void setSelection(std::optional<HalvernSettingsSection> section);

Q_SIGNALS:
    void selectionChanged();

private:
    std::optional<HalvernSettingsSection> current = HalvernSettingsSection::traffic; // GUI thread
};

} // namespace halvern
