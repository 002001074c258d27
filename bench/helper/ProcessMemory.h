#pragma once

#include <fstream>
#include <string>
#include <utility>

namespace halvern {

// The process's resident and peak resident memory in bytes.
inline std::pair<double, double> residentMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double resident = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            resident = std::stod(line.substr(6)) * 1024;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stod(line.substr(6)) * 1024;
        }
    }
    return {resident, peak};
}

// Starts the peak resident memory afresh from what is resident now.
inline void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace halvern
