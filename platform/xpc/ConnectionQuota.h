#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace halvern::xpc::detail {

// The connections that the process's listeners hold for each user, counted from acceptance to closing.
// A user's processes can hold only so many, so that one user cannot take every descriptor of the process
// (the programs keep few connections: clients open one per call and close it after the reply).
class ConnectionQuota {
public:
    static constexpr int connectionsPerUser = 64;

    // One admitted connection; its place is given back when the admission goes.
    class Admission {
    public:
        explicit Admission(uid_t user) : user(user) {}
        ~Admission();
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

    private:
        uid_t user;
    };

    static ConnectionQuota& shared();

    // Admits one more connection of the user; nothing when the user holds as many as allowed.
    std::unique_ptr<Admission> admit(uid_t user);

    int held(uid_t user) const;

private:
    ConnectionQuota() = default;
    void leave(uid_t user);

    mutable std::mutex mutex;
    std::map<uid_t, int> connections; // behind mutex: users with at least one connection
};

} // namespace halvern::xpc::detail
