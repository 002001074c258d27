#pragma once

#include "app/settings/window/HalvernSettingsSection.h"

#include <QObject>

#include <optional>

namespace halvern {

// The section the settings window shows, kept by its controller for the whole run so that the window
// opens again on the last one; the traffic section at first. GUI thread.
class HalvernSettingsNavigation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::optional<HalvernSettingsSection>& selection() const { return current; }
    void setSelection(std::optional<HalvernSettingsSection> section);

Q_SIGNALS:
    void selectionChanged();

private:
    std::optional<HalvernSettingsSection> current = HalvernSettingsSection::traffic; // GUI thread
};

} // namespace halvern
