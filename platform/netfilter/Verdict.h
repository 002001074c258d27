#pragma once

#include <optional>
#include <string_view>

namespace halvern::netfilter {

// How often the system sends statistics reports of a flow: none, low (every 5 s), medium (every second),
// high (every 0.2 s).
enum class ReportFrequency { none = 0, low = 1, medium = 2, high = 3 };

// Seconds between two statistics reports at a frequency; 0 for none.
double reportInterval(ReportFrequency frequency);

// The answer to a new flow: let it through, drop it, or hold it until the provider resumes it.
struct NewFlowVerdict {
    enum class Kind { allow, drop, pause };

    Kind kind = Kind::allow;
    bool shouldReport = false;
    ReportFrequency statisticsReportFrequency = ReportFrequency::none;

    static NewFlowVerdict allowVerdict() { return {Kind::allow}; }
    static NewFlowVerdict dropVerdict() { return {Kind::drop}; }
    static NewFlowVerdict pauseVerdict() { return {Kind::pause}; }

    void setShouldReport(bool value) { shouldReport = value; }
    void setStatisticsReportFrequency(ReportFrequency value) { statisticsReportFrequency = value; }

    friend bool operator==(const NewFlowVerdict&, const NewFlowVerdict&) = default;
};

// A later decision on a flow that is already running.
struct DataVerdict {
    enum class Kind { allow, drop };

    Kind kind = Kind::allow;

    static DataVerdict allowVerdict() { return {Kind::allow}; }
    static DataVerdict dropVerdict() { return {Kind::drop}; }

    friend bool operator==(const DataVerdict&, const DataVerdict&) = default;
};

std::string_view toText(NewFlowVerdict::Kind kind);
std::optional<NewFlowVerdict::Kind> newFlowVerdictKindFromText(std::string_view text);

} // namespace halvern::netfilter
