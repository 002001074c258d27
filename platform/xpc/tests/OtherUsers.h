#pragma once

#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Attackers in the tests run as unprivileged users: the tests themselves run as root.
namespace halvern::xpc::users {

inline constexpr uid_t nobody = 65534;
inline constexpr uid_t anotherUser = 65533; // a second unprivileged user, with no name

inline bool canActAsOtherUsers() {
    return ::geteuid() == 0;
}

// The program and arguments that run `program` with `arguments` as `user` (and the group of the same
// number, without supplementary groups), in the test's environment.
inline std::pair<std::filesystem::path, std::vector<std::string>>
asUser(uid_t user, const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const auto id = std::to_string(user);
    std::vector<std::string> words{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                   program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return {"/usr/bin/setpriv", words};
}

// Lets other users pass through the temporary root (made private to the test's user), as a real
// installation's folders let every user through.
inline void openToOtherUsers(const halvern::testing::TemporaryRoot& root) {
    ::chmod(root.path().c_str(), 0755);
}

} // namespace halvern::xpc::users
