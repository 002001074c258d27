/*
 * Maps each Status to the short text the command-line tool prints, one case per enumerator, so
 * every named status has its own message and success reads as "valid".
 */
#include "platform/codesign/Status.h"

namespace halvern::codesign {

std::string_view describe(Status status) {
    switch (status) {
    case Status::success:
        return "valid";
    case Status::invalidArgument:
        return "invalid argument";
    case Status::noSuchGuest:
        return "no such process";
    case Status::noSuchCode:
        return "no such code";
    case Status::notSigned:
        return "code is not signed";
    case Status::malformedSignature:
        return "signature is malformed";
    case Status::untrustedSignature:
        return "signature is not by a trusted key";
    case Status::digestMismatch:
        return "code has been modified since it was signed";
    case Status::resourceModified:
        return "Info.plist has been modified since it was signed";
    case Status::codeDeleted:
        return "running code has been deleted or replaced";
    case Status::requirementFailed:
        return "code does not satisfy the requirement";
    case Status::readFailed:
        return "cannot read the code";
    case Status::writeFailed:
        return "cannot write the code";
    case Status::keyFailed:
        return "key cannot be made, read or used";
    case Status::codeTooLarge:
        return "executable is too large to be code";
    case Status::programUnknown:
        return "process runs a dynamic loader: its program cannot be told";
    case Status::codeNotLocated:
        return "no path here names the running code";
    case Status::codeServed:
        return "the code lies on a file system a process serves: its signature is not trusted";
    }
    // Reached only by a value that names no enumerator, such as static_cast<Status>(-1); the
    // switch has no default, so a compiler can warn when an enumerator is left without a case.
    return "unknown status";
}

} // namespace halvern::codesign
