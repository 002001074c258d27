#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace halvern {

// One running process, told apart from any later process that reuses its pid: its pid, its start time
// (field 22 of /proc/<pid>/stat, clock ticks after boot) and its real user.
struct ProcessInstance {
    std::int64_t pid = 0;
    std::int64_t startTime = 0;
    std::uint32_t userID = 0;

    // The instance that runs as `pid` now; nothing when no process has that pid (or /proc cannot tell).
    // /proc/<pid>/stat and status are readable by every user and, unlike the folder's owner, show the real
    // user of a process that made itself non-dumpable.
    static std::optional<ProcessInstance> running(pid_t pid);

    auto fields() const { return std::tie(pid, startTime, userID); }
    friend bool operator==(const ProcessInstance& a, const ProcessInstance& b) { return sameFields(a, b); }
};

// What the content-filter extension tells of its filter: whether it filters, and which process says so.
// The extension writes it to the application group's suite (whose database only root changes directly)
// each time its filter starts or stops; the app takes "filtering" only from a record whose process still
// runs as the same instance and user, so a record left by an extension that died, or one that a program
// of the user could not have written as root, never shows the filter as running.
struct ExtensionFilterStatus {
    // The key in the application group's suite; the value is this record's JSON as data.
    static constexpr const char* defaultsKey = "halvern.extensionFilterStatus.v1";

    bool filtering = false;
    ProcessInstance process;
    // Seconds since 1970 when the state changed.
    double changedAt = 0;

    auto fields() const { return std::tie(filtering, process, changedAt); }
    friend bool operator==(const ExtensionFilterStatus& a, const ExtensionFilterStatus& b) {
        return sameFields(a, b);
    }

    // The record of the calling process at `now`.
    static std::optional<ExtensionFilterStatus> ofThisProcess(bool filtering, double now);

    // Whether it says the filter runs and the process that wrote it still runs as the same instance, as
    // `userID` (the user who alone may write the suite: root in an installation).
    bool isFilteringNow(std::uint32_t userID) const;
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<ProcessInstance> : RecordCoding<ProcessInstance> {
    static constexpr auto fields = json::fields(required("pid", &ProcessInstance::pid),
                                                required("startTime", &ProcessInstance::startTime),
                                                required("userID", &ProcessInstance::userID));
};

template <>
struct Coding<ExtensionFilterStatus> : RecordCoding<ExtensionFilterStatus> {
    static constexpr auto fields = json::fields(required("filtering", &ExtensionFilterStatus::filtering),
                                                required("process", &ExtensionFilterStatus::process),
                                                required("changedAt", &ExtensionFilterStatus::changedAt));
};

} // namespace halvern::json
