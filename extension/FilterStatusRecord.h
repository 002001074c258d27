#pragma once

// Tells the app whether this extension's filter runs: the record of shared/records/ExtensionFilterStatus.h,
// stored in the application group's suite each time the filter starts or stops. Any thread.
namespace halvern {

void recordFilterStatus(bool filtering);

} // namespace halvern
