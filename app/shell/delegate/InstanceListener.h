#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvern {

// Whether the process that listens on the app's single-instance socket is the app, as a later start of the
// app judges it from its connection to the socket (`connected`, at `socketPath`): why not, in words for its
// user, or nothing when it is. A program of the user may listen there first, and every later start would hand
// over to it and end. The socket must lie in a folder of its user's (or root's) that no one else can write
// to, and its listener must run as the user. An installed app, set-group-ID, listens while it holds its
// program's group (see xpc::listenStream), which no other program of the user can do: its listener must have
// listened with that group, and still run a thread that holds it while its real group is another, as only a
// start of the installed program does (a program started with the group through newgrp has it as its real
// group too). A development build, which holds no group of its program's, tells only the user's own listener
// from another user's.
std::optional<std::string> whyNotOwnInstance(int connected, const std::filesystem::path& socketPath);

} // namespace halvern
