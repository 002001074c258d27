#pragma once

#include <filesystem>

namespace halvern::files {

enum class ContainerStatus { available, missing, notWritable };

struct Container {
    std::filesystem::path location;
    ContainerStatus status = ContainerStatus::missing;

    bool isAvailable() const { return status == ContainerStatus::available; }
};

// The application-group container (paths::applicationGroupContainer()): available when it is a folder this
// process can write to; missing or not writable otherwise. The container is made by installation, not here.
Container applicationGroupContainer();

} // namespace halvern::files
