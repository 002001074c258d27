#include "platform/codesign/PeerValidation.h"

#include "platform/codesign/Requirement.h"
#include "platform/codesign/detail/Examination.h"
#include "platform/codesign/detail/Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::codesign {
namespace {

// Whether `pidfd` names the live process `pid`: its fdinfo says which pid it names (-1 once the
// process has been reaped), and a null signal says whether the process still runs.
bool pidfdNamesLiveProcess(int pidfd, pid_t pid) {
    const auto path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    detail::FileDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.valid()) {
        return false;
    }
    std::string text(4096, '\0');
    const auto count = ::read(info.get(), text.data(), text.size());
    if (count <= 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(count));
    const auto line = "\nPid:\t" + std::to_string(pid) + "\n";
    if (text.find(line) == std::string::npos) {
        return false;
    }
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

} // namespace

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText) {
    const auto requirement = Requirement::createWithString(requirementText);
    if (!requirement || pid <= 0) {
        return false;
    }
    const auto folder = detail::openProcessFolder(pid);
    if (!folder.valid()) {
        return false;
    }
    // The folder was opened while the pidfd's process still held the pid, so both name the same
    // process: a pid reused later cannot stand in for it.
    if (pidfd >= 0 && !pidfdNamesLiveProcess(pidfd, pid)) {
        return false;
    }
    const auto executable = detail::openRunningExecutable(folder.get());
    if (!executable || executable->deleted) {
        return false;
    }
    const auto signature = readAppendedSignature(executable->file.get());
    const auto bundle =
        signature ? detail::bundleOfExecutable(executable->path, signature->block) : std::nullopt;
    const auto examination = detail::examine(executable->file.get(), bundle, ValidityFlags::none);
    if (detail::judged(examination.validity, examination, &*requirement) != Status::success) {
        return false;
    }
    return pidfd < 0 || pidfdNamesLiveProcess(pidfd, pid);
}

} // namespace halvern::codesign
