/*
 * Tests how a process's system service unit is found, from control-group text and from an audit
 * token. A table checks systemUnitOfControlGroups on unified and hybrid cgroup listings: a service
 * under root's system.slice yields that unit, other placements yield a sighting without one, and
 * text with neither a unified nor a name=systemd line yields nothing. A second test compares
 * sightSystemUnit for this process with its own /proc/self/cgroup, then feeds it tokens that must
 * give nothing.
 */
#include "extension/identity/SystemServiceUnit.h"

#include "platform/codesign/AuditToken.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace halvern {
namespace {

using Sighting = std::optional<SystemUnitSighting>;

TEST(SystemServiceUnit, ReadsTheServiceFromTheControlGroups) {
    // A sighting built with no unit, unlike std::nullopt, which the table keeps for text that
    // gives no sighting at all.
    const Sighting outside = SystemUnitSighting{};
    const auto in = [](std::string unit) { return Sighting(SystemUnitSighting{std::move(unit)}); };
    const std::vector<std::pair<std::string, Sighting>> cases{
        {"0::/system.slice/NetworkManager.service\n", in("NetworkManager.service")},
        {"0::/system.slice/system-getty.slice/getty@tty1.service\n", in("getty@tty1.service")},
        {"0::/system.slice/cups.service/backend\n", in("cups.service")},
        // Only root's service manager places processes in system.slice; a user's manager names its own.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/system.slice/fake.service\n", outside},
        {"0::/system.slice\n", outside},
        {"0::/system.slice/run-r1.scope\n", outside},
        {"0::/system.slice/bad name.service\n", outside},
        {"0::/\n", outside},
        // A hybrid machine: services in systemd's own hierarchy while the unified one is unused.
        {"9:name=systemd:/system.slice/ssh.service\n4:memory:/x\n0::/\n", in("ssh.service")},
        {"9:name=systemd:/user.slice/user-1000.slice/session-2.scope\n0::/\n", outside},
        {"4:memory:/system.slice/ssh.service\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The text is printed on failure so the failing case can be told apart.
        EXPECT_EQ(systemUnitOfControlGroups(text), expected) << text;
    }
}

TEST(SystemServiceUnit, SightsALiveProcessAndNothingForOneThatIsGone) {
    const auto self = codesign::AuditToken::forProcess(::getpid());
    ASSERT_TRUE(self);
    std::stringstream own;
    own << std::ifstream("/proc/self/cgroup").rdbuf();
    // Both sides read this same process's groups, so they agree whichever service, if any, runs
    // the tests.
    EXPECT_EQ(sightSystemUnit(self->bytes()), systemUnitOfControlGroups(own.str()));

    // The same pid with another pid version names a process that no longer runs.
    const auto gone = codesign::AuditToken::fromFields(self->auditUserId(), self->effectiveUserId(),
                                                       self->effectiveGroupId(), self->realUserId(),
                                                       self->realGroupId(), self->pid(), self->auditSessionId(),
                                                       self->pidVersion() + 1);
    EXPECT_EQ(sightSystemUnit(gone.bytes()), std::nullopt);
    // Thirty-one zero bytes are not taken as a token either.
    EXPECT_EQ(sightSystemUnit(std::vector<std::uint8_t>(31)), std::nullopt);
}

} // namespace
} // namespace halvern
