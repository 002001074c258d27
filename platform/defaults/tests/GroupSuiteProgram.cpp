// A program that uses the application group's suite from another process, run by the tests as users that
// may or may not write it, and signed as each test needs:
//   halvern_group_suite_program [--host-requirement TEXT] COMMAND ...
//     read KEY              prints the value as the suite reads it directly (coded JSON), or "absent"
//     set KEY JSON          stores the coded JSON value as Defaults does (through the service when it must)
//     remove KEY            removes the key likewise
//     increment KEY COUNT   adds one to an integer COUNT times, each a read-modify-write; a refused one is
//                           made again (at most 50 times), so that every one of them lands once
//     send KEY TEXT         calls the service's setObject:forKey:withReply: with TEXT's bytes as the value,
//                           as a program that skips Defaults would
//     overwrite             writes bytes into the database file itself, and tries to make a file beside it
//     attack-standard KEY JSON   as a program of the same user would: tries to write the protected standard
//                           database, remove it, move or link its folder (a line each: the step and the
//                           error, or "done"), then stores the value in the user's own file ("personal
//                           stored" or "personal refused")
//   Prints "stored", "refused" or the value; exits 0 when everything asked was done.
//   --standard (after --host-requirement) uses the app's standard defaults and the standard-defaults service
//   instead of the group suite.
// Without --host-requirement the service must be the project's helper, as for every other program.
#include "platform/defaults/Defaults.h"
#include "platform/defaults/GroupDefaultsClient.h"
#include "platform/defaults/ProtectedDefaults.h"
#include "platform/defaults/ValueCoding.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/ConnectingThread.h"
#include "platform/xpc/Connection.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/prctl.h>

using namespace halvern;
using namespace halvern::defaults;

namespace {

int answer(bool done) {
    std::cout << (done ? "stored" : "refused") << std::endl;
    return done ? 0 : 1;
}

int send(const std::string& service, const std::string& key, const std::string& bytes) {
    // The connection's handlers may run after this returns: they share the outcome, not this frame.
    struct Outcome {
        std::once_flag once;
        std::promise<std::string> line;
        void give(std::string text) {
            std::call_once(once, [&] { line.set_value(std::move(text)); });
        }
    };
    const auto outcome = std::make_shared<Outcome>();
    auto answered = outcome->line.get_future();
    auto connection = xpc::Connection::machService(service);
    connection->setRemoteInterface(standardDefaultsInterface());
    connection->setInvalidationHandler([outcome] { outcome->give("refused"); });
    connection->setInterruptionHandler([outcome] { outcome->give("refused"); });
    connection->resume();
    connection->remoteObjectProxy([outcome](const xpc::ConnectionError&) { outcome->give("refused"); })
        .call(groupselectors::setObject,
              {xpc::Value::data(xpc::Data(bytes.begin(), bytes.end())), xpc::Value::text(key)},
              [outcome](xpc::Value value) {
                  outcome->give(value.asBoolean().value_or(false) ? "stored" : "refused");
              });
    const auto line =
        answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? answered.get() : "refused";
    connection->invalidate();
    std::cout << line << std::endl;
    return line == "stored" ? 0 : 1;
}

int overwrite() {
    const auto file = Defaults::groupSuiteFile();
    bool refused = true;
    const int database = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (database >= 0) {
        const std::string noise = "\x13\x37 random bytes where the database was";
        refused = ::pwrite(database, noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size());
        ::close(database);
    }
    const auto beside = file.parent_path() / "planted";
    const int made = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made >= 0) {
        ::close(made);
        refused = false;
    }
    return answer(!refused);
}

// One attempt of attackStandard: the step's name and the error it met, or "done".
void report(const char* step, bool done) {
    std::cout << step << ' ' << (done ? "done" : strerrorname_np(errno)) << std::endl;
}

int attackStandard(const std::string& key, const std::string& json) {
    const auto file = protection::standardFile(::geteuid());
    const auto folder = file.parent_path();
    const int database = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    report("write", database >= 0);
    if (database >= 0) {
        ::close(database);
    }
    report("unlink", ::unlink(file.c_str()) == 0);
    report("move", ::rename(folder.c_str(), (folder.string() + ".moved").c_str()) == 0);
    report("link", ::symlink("/tmp", (folder.parent_path() / "planted").c_str()) == 0);
    const auto value = coding::decodeValue(json);
    Defaults personal(paths::preferencesFolder() / (std::string(standardDomain) + ".sqlite"), false);
    std::cout << (value && personal.set(*value, key) ? "personal stored" : "personal refused") << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // As the project's programs do: a peer its own user could attach to is not served.
    ::prctl(PR_SET_DUMPABLE, 0);
    // As the app does, started setgid as an installation starts it: the group is kept for its connections alone.
    if (!xpc::keepProgramGroupForConnections()) {
        return 1;
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string hostRequirement = groupDefaultsHostRequirement();
    if (words.size() >= 2 && words[0] == "--host-requirement") {
        hostRequirement = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    const bool standard = !words.empty() && words[0] == "--standard";
    if (standard) {
        words.erase(words.begin());
    }
    const auto suite =
        standard ? Defaults::standard(std::make_shared<GroupDefaultsClient>(
                       hostRequirement, GroupDefaultsClient::standardTimeout, standardDefaultsServiceName))
                 : Defaults::groupSuite(std::make_shared<GroupDefaultsClient>(hostRequirement));
    const auto command = words.empty() ? std::string() : words[0];
    if (command == "read" && words.size() == 2) {
        const auto value = suite->object(words[1]);
        std::cout << (value ? coding::encodeValue(*value).value_or("?") : "absent") << std::endl;
        return 0;
    }
    if (command == "set" && words.size() == 3) {
        const auto value = coding::decodeValue(words[2]);
        return answer(value && suite->set(*value, words[1]));
    }
    if (command == "remove" && words.size() == 2) {
        return answer(suite->removeObject(words[1]));
    }
    if (command == "increment" && words.size() == 3) {
        const int count = std::stoi(words[2]);
        for (int done = 0; done < count; ++done) {
            int attempts = 0;
            while (!suite->update(words[1], [](const std::optional<Value>& current) {
                const auto* integer = current ? current->integer() : nullptr;
                return std::optional<Value>(std::in_place, (integer ? *integer : 0) + 1);
            })) {
                if (++attempts == 50) {
                    return answer(false);
                }
            }
        }
        return answer(true);
    }
    if (command == "send" && words.size() == 3) {
        return send(standard ? standardDefaultsServiceName : groupDefaultsServiceName, words[1], words[2]);
    }
    if (command == "attack-standard" && words.size() == 3) {
        return attackStandard(words[1], words[2]);
    }
    if (command == "overwrite" && words.size() == 1) {
        return overwrite();
    }
    std::cerr << "usage: see the top of GroupSuiteProgram.cpp" << std::endl;
    return 2;
}
