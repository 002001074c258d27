#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::codesign {

// The outcome of a code-signing operation. Success is 0; every failure is a distinct negative
// number, so that callers can report it in decimal as the platform's status codes are reported.
enum class Status : std::int32_t {
    success = 0,
    invalidArgument = -50,
    noSuchGuest = -67001,        // no live process matches the audit token (exited, pid reused, exec'd)
    noSuchCode = -67002,         // no file at the path, or a directory that is not an application bundle
    notSigned = -67003,          // the file carries no signature block
    malformedSignature = -67004, // the signature block or its trailer does not parse
    untrustedSignature = -67005, // the block is signed, but by no key of the trust store
    digestMismatch = -67006,     // the bytes before the block are not the ones that were signed
    resourceModified = -67007,   // the bundle's Info.plist differs from the signed copy
    codeDeleted = -67008,        // the running executable was deleted or replaced on disk
    requirementFailed = -67009,  // valid code that does not satisfy the requirement
    readFailed = -67010,         // a file could not be read
    writeFailed = -67011,        // a file could not be written
    keyFailed = -67012,          // a key could not be made, read or used
    codeTooLarge = -67013,       // the executable is larger than code may be (maximumCodeSize)
    programUnknown = -67014,     // the process runs a dynamic loader: which program it loaded cannot be told
    codeNotLocated = -67015,     // no path of this process's own view of the files names the code the process runs
    codeServed = -67016, // the file lies on a file system a process serves (FUSE): what it shows a reader need not
                         // be what the kernel runs, so its signature says nothing of the code
};

// A short English description for messages of the command-line tool.
std::string_view describe(Status status);

// A value or the status that explains its absence.
template <typename T>
struct Outcome {
    Status status = Status::success;
    std::optional<T> value;

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }

    static Outcome failure(Status status) { return Outcome{status, std::nullopt}; }
};

} // namespace halvern::codesign
