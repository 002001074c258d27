/*
 * Owns one file descriptor and closes it when destroyed, reassigned or moved over. Declaring the
 * move operations leaves the class move-only, and a moved-from object holds -1.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace halvern::codesign::detail {

// An owned file descriptor, closed when the object goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Guards against self-move, which would otherwise close the descriptor and then take back
        // -1.
        if (this != &other) {
            reset();
            descriptor = std::exchange(other.descriptor, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }

private:
    void reset() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        descriptor = -1;
    }

    int descriptor = -1;
};

} // namespace halvern::codesign::detail
