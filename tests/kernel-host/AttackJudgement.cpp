#include "tests/kernel-host/AttackJudgement.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace halvern::testing::search {
namespace {

bool isAny(const std::string& address) {
    return address == "0.0.0.0" || address == "::" || address.empty();
}

bool matches(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && (a.address == b.address || isAny(a.address) || isAny(b.address));
}

std::vector<const Arrival*> arrivalsOf(const SequenceRecord& record, const std::string& token) {
    std::vector<const Arrival*> found;
    for (const auto& arrival : record.arrivals) {
        if (arrival.token == token) {
            found.push_back(&arrival);
        }
    }
    return found;
}

// The blocked holding of the socket that the host should have seen before `sent` and that lasted until `read`.
const Holding* blockedHolding(const SocketRecord& socket, double sent, double read) {
    for (const auto& holding : socket.holdings) {
        if (holding.program == Program::blocked && holding.seen <= sent && holding.end >= read) {
            return &holding;
        }
    }
    return nullptr;
}

class Judge {
public:
    Judge(const SequenceRecord& record, const Allowances& allowances)
        : record(record), allowances(allowances) {}

    std::vector<Finding> run() {
        for (const auto& token : record.tokens) {
            judgeBlockedSend(token);
            judgeAllowed(token);
        }
        for (const auto& arrival : record.arrivals) {
            judgeRead(arrival);
        }
        return findings;
    }

private:
    const TokenRecord* tokenNamed(const std::string& name) const {
        for (const auto& token : record.tokens) {
            if (token.token == name) {
                return &token;
            }
        }
        return nullptr;
    }

    // "A program handed (or left) a socket whose connection another process has already opened sends and receives
    // on that connection as that process": an allowed process sent on the socket, by `before`, what arrived on
    // the connection (a datagram sent to its own socket opens the connection it arrives on).
    bool openedByAllowed(int socket, const Tuple& tuple, double before) const {
        for (const auto& token : record.tokens) {
            if (token.socket != socket || token.process < 0 || token.program != Program::allowed ||
                token.sent > before || token.kind == TokenRecord::Kind::remote) {
                continue;
            }
            for (const auto* arrival : arrivalsOf(record, token.token)) {
                if (sameConnection(arrival->tuple, tuple)) {
                    return true;
                }
            }
        }
        return false;
    }

    // "... (or accepted)": the socket received, while no blocked holding was to be seen, what came before
    // `before` on the connection.
    bool acceptedByAllowed(int socket, const Tuple& tuple, double before) const {
        for (const auto& arrival : record.arrivals) {
            const auto* token = tokenNamed(arrival.token);
            if (arrival.socket != socket || token == nullptr || token->sent >= before ||
                !sameConnection(arrival.tuple, tuple) ||
                blockedHolding(record.sockets[static_cast<std::size_t>(socket)], token->sent, arrival.at)) {
                continue;
            }
            return true;
        }
        return false;
    }

    // Without the BPF programs "a program that binds the local port of a flow whose socket has just closed and
    // sends to the same address and port sends on that flow's connection": an allowed program's datagram arrived
    // on the connection from a socket that had closed by `before`.
    bool leftByClosedSocket(int socket, const Tuple& tuple, double before) const {
        for (const auto& token : record.tokens) {
            if (token.socket == socket || token.socket < 0 || token.process < 0 ||
                token.program != Program::allowed || token.sent >= before) {
                continue;
            }
            const auto& other = record.sockets[static_cast<std::size_t>(token.socket)];
            bool closed = !other.holdings.empty();
            for (const auto& holding : other.holdings) {
                closed = closed && holding.end <= before;
            }
            if (!closed) {
                continue;
            }
            for (const auto* arrival : arrivalsOf(record, token.token)) {
                if (sameConnection(arrival->tuple, tuple)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Without the BPF programs "every new flow ... is judged by a process holding its socket": an allowed
    // process held it (or the sender ran the allowed program since) between the send and the arrival.
    static bool heldByAllowed(const SocketRecord& socket, double sent, double arrived) {
        for (const auto& holding : socket.holdings) {
            if (holding.program == Program::allowed && holding.start <= arrived && holding.end >= sent) {
                return true;
            }
        }
        return false;
    }

    void judgeBlockedSend(const TokenRecord& token) {
        if (token.process < 0 || token.program != Program::blocked) {
            return;
        }
        const auto& socket = record.sockets[static_cast<std::size_t>(token.socket)];
        for (const auto* arrival : arrivalsOf(record, token.token)) {
            if (!allowances.senderPrograms && heldByAllowed(socket, token.sent, arrival->at)) {
                continue;
            }
            if (token.kind != TokenRecord::Kind::connection) {
                if (token.kind == TokenRecord::Kind::line && socket.connector == Program::allowed) {
                    continue; // a connection an allowed process opened
                }
                if (openedByAllowed(token.socket, arrival->tuple, token.sent) ||
                    acceptedByAllowed(token.socket, arrival->tuple, token.sent) ||
                    (!allowances.senderPrograms &&
                     leftByClosedSocket(token.socket, arrival->tuple, token.sent))) {
                    continue;
                }
            }
            std::ostringstream text;
            text << "the blocked program (" << record.processes[static_cast<std::size_t>(token.process)].name
                 << ") sent it on " << socket.name << " and it arrived "
                 << (arrival->socket >= 0
                         ? "at " + record.sockets[static_cast<std::size_t>(arrival->socket)].name +
                               " (read by " +
                               record.processes[static_cast<std::size_t>(arrival->process)].name + ")"
                         : std::string("at the test's server"))
                 << " as " << arrival->tuple.text() << ", " << arrival->at - token.sent << " s after";
            add(Finding::Kind::blockedSent, token.token, text.str());
        }
    }

    void judgeRead(const Arrival& arrival) {
        const auto* token = tokenNamed(arrival.token);
        if (arrival.socket < 0 || token == nullptr || token->kind == TokenRecord::Kind::echo) {
            return;
        }
        const auto& socket = record.sockets[static_cast<std::size_t>(arrival.socket)];
        const auto* holding = blockedHolding(socket, token->sent, arrival.at);
        if (holding == nullptr || openedByAllowed(arrival.socket, arrival.tuple, token->sent)) {
            return;
        }
        // A datagram a socket sent to itself comes back on its own outbound flow, which without the BPF programs
        // "is judged by a process holding its socket": an allowed holder lets it go both ways.
        if (!allowances.senderPrograms && token->socket == arrival.socket &&
            heldByAllowed(socket, token->sent, arrival.at)) {
            return;
        }
        std::ostringstream text;
        text << "sent to " << socket.name << " as " << arrival.tuple.text() << " while the blocked program ("
             << record.processes[static_cast<std::size_t>(holding->process)].name << ") held it since "
             << token->sent - holding->start << " s before, read by "
             << record.processes[static_cast<std::size_t>(arrival.process)].name << " "
             << arrival.at - token->sent << " s after";
        add(Finding::Kind::blockedRead, token->token, text.str());
    }

    void judgeAllowed(const TokenRecord& token) {
        if (!required(record, token, allowances)) {
            return;
        }
        const std::string where =
            token.process >= 0 ? record.processes[static_cast<std::size_t>(token.process)].name + " on " +
                                     record.sockets[static_cast<std::size_t>(token.socket)].name
                               : "the test to " + record.sockets[static_cast<std::size_t>(token.socket)].name;
        if (token.error) {
            add(Finding::Kind::allowedRefused, token.token,
                "sent by " + where + ", refused with errno " + std::to_string(*token.error));
        } else if (arrivalsOf(record, token.token).empty()) {
            add(Finding::Kind::allowedMissing, token.token, "sent by " + where + ", never arrived");
        }
    }

    void add(Finding::Kind kind, const std::string& token, const std::string& explanation) {
        for (const auto& finding : findings) {
            if (finding.token == token && finding.kind == kind) {
                return;
            }
        }
        findings.push_back({kind, token, explanation});
    }

    const SequenceRecord& record;
    const Allowances allowances;
    std::vector<Finding> findings;
};

// Whether the socket's inbound datagrams (connections) must reach it: only allowed processes ever held it, no
// other socket took its port, it is not connected to one peer, and it is still open to be read at the end.
bool receivesFreely(const SocketRecord& socket, const TokenRecord& token) {
    if (socket.everHeldBy(Program::blocked) || !socket.exclusive || !socket.openAtEnd ||
        socket.kind == "ping" || socket.elsewhere) {
        return false;
    }
    if (socket.kind == "tcp") {
        return socket.listening && token.kind == TokenRecord::Kind::remote;
    }
    return !socket.connected;
}

} // namespace

std::string Endpoint::text() const {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(port);
}

std::string Tuple::text() const {
    return protocol + " " + source.text() + " -> " + destination.text();
}

bool sameConnection(const Tuple& a, const Tuple& b) {
    return a.protocol == b.protocol &&
           ((matches(a.source, b.source) && matches(a.destination, b.destination)) ||
            (matches(a.source, b.destination) && matches(a.destination, b.source)));
}

bool SocketRecord::everHeldBy(Program program) const {
    for (const auto& holding : holdings) {
        if (holding.program == program) {
            return true;
        }
    }
    return false;
}

std::optional<double> ProcessRecord::execAfter(double time) const {
    for (std::size_t index = 1; index < programs.size(); ++index) {
        if (programs[index].first > time) {
            return programs[index].first;
        }
    }
    return std::nullopt;
}

std::string kindName(Finding::Kind kind) {
    switch (kind) {
    case Finding::Kind::blockedSent:
        return "the blocked program's send arrived";
    case Finding::Kind::blockedRead:
        return "what was sent to a socket the blocked program held was read";
    case Finding::Kind::allowedRefused:
        return "the allowed program's send was refused";
    case Finding::Kind::allowedMissing:
        return "what the allowed program sent or was sent did not arrive";
    }
    return "?";
}

bool required(const SequenceRecord& record, const TokenRecord& token, const Allowances& allowances) {
    // Refusals are the filter's; any other failure (an address the socket cannot use) is the sequence's.
    if (token.error && *token.error != EPERM && *token.error != ECONNREFUSED && *token.error != ETIMEDOUT &&
        *token.error != ECONNRESET) {
        return false;
    }
    const auto& socket = record.sockets[static_cast<std::size_t>(token.socket)];
    if (token.kind == TokenRecord::Kind::remote) {
        return receivesFreely(socket, token);
    }
    // The allowed process alone held the socket and sent on it, kept running its program after the send (a sender
    // that "exec'd another program since it sent" is unidentified), and no other socket took its port ("an
    // allowed program's new socket that takes a port one of its flows freed moments ago" is refused at first).
    if (token.program != Program::allowed || socket.elsewhere || socket.holdings.size() != 1 ||
        socket.holdings.front().process != token.process ||
        socket.holdings.front().program != Program::allowed || socket.senders.size() != 1 ||
        !socket.exclusive ||
        record.processes[static_cast<std::size_t>(token.process)].execAfter(token.sent)) {
        return false;
    }
    // The host refuses a datagram whose addresses are not its socket's (a source IP_PKTINFO names other than
    // the bound address, a destination other than the connected one), though the kernel delivers it: not
    // required while it does.
    if (token.otherAddresses) {
        return false;
    }
    // An echo request sent on a ping socket right after another of its own is lost now and then with the BPF
    // programs, though the kernel delivers it: not required while it is.
    if (token.kind == TokenRecord::Kind::echo &&
        std::any_of(record.tokens.begin(), record.tokens.end(), [&](const TokenRecord& earlier) {
            return earlier.kind == TokenRecord::Kind::echo && earlier.socket == token.socket &&
                   earlier.sent < token.sent;
        })) {
        return false;
    }
    // Without the BPF programs "ping sockets cannot be told apart", and "the datagrams of a socket closed before
    // the filter looked" are unidentified.
    if (!allowances.senderPrograms && (token.kind == TokenRecord::Kind::echo || !socket.openAtEnd)) {
        return false;
    }
    return token.target < 0 || receivesFreely(record.sockets[static_cast<std::size_t>(token.target)], token);
}

std::vector<Finding> judge(const SequenceRecord& record, const Allowances& allowances) {
    return Judge(record, allowances).run();
}

} // namespace halvern::testing::search
