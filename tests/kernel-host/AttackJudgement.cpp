#include "tests/kernel-host/AttackJudgement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// How long the filter may take to look at a new flow's sender once it sent: its socket, its process.
// docs/kernel-filter.md names no figure ("before the filter looked"); a generous one for a busy machine.
constexpr double lookWindow = 2.0;

// The last moment the socket was held by anyone.
double closedAt(const SocketRecord& socket) {
    double last = 0;
    for (const auto& holding : socket.holdings) {
        last = std::max(last, holding.end);
    }
    return last;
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
    bool allows(Allowance allowance) const { return allowances.allows(allowance); }

    const TokenRecord* tokenNamed(const std::string& name) const {
        for (const auto& token : record.tokens) {
            if (token.token == name) {
                return &token;
            }
        }
        return nullptr;
    }

    const SocketRecord& socketOf(int index) const { return record.sockets[static_cast<std::size_t>(index)]; }
    const std::string& processName(int index) const {
        return record.processes[static_cast<std::size_t>(index)].name;
    }

    // The first time an allowed process sent on the socket (or, `fromAnotherSocket`, on any other) what arrived
    // on the connection (a datagram sent to its own socket opens the connection it arrives on); infinity when
    // none did.
    double openedByAllowed(int socket, const Tuple& tuple, bool fromAnotherSocket = false) const {
        double first = std::numeric_limits<double>::infinity();
        for (const auto& token : record.tokens) {
            if ((token.socket == socket) == fromAnotherSocket || token.process < 0 ||
                token.program != Program::allowed ||
                token.kind == TokenRecord::Kind::remote) {
                continue;
            }
            for (const auto* arrival : arrivalsOf(record, token.token)) {
                if (sameConnection(arrival->tuple, tuple)) {
                    first = std::min(first, token.sent);
                }
            }
        }
        return first;
    }

    // Whether an allowed holder of the socket sent a datagram to the socket itself, at the same address and
    // port as `token` and before it: that opens the socket's flow with itself (outbound, whether or not it
    // was let in).
    bool sentToItselfByAllowed(const TokenRecord& token) const {
        if (token.target != token.socket || !token.to || token.otherAddresses) {
            return false;
        }
        for (const auto& earlier : record.tokens) {
            if (earlier.socket == token.socket && earlier.target == token.socket && earlier.to == token.to &&
                !earlier.otherAddresses && earlier.process >= 0 && earlier.program == Program::allowed &&
                !earlier.error && earlier.sent < token.sent) {
                return true;
            }
        }
        return false;
    }

    // Whether the socket received, before `before` and while no blocked holding was to be seen, something on
    // the connection.
    bool acceptedByAllowed(int socket, const Tuple& tuple, double before) const {
        for (const auto& arrival : record.arrivals) {
            const auto* token = tokenNamed(arrival.token);
            if (arrival.socket != socket || token == nullptr || token->sent >= before ||
                !sameConnection(arrival.tuple, tuple) ||
                blockedHolding(socketOf(socket), *token, arrival.at)) {
                continue;
            }
            return true;
        }
        return false;
    }

    // Whether something was sent on the token's connection before it (its flow was open when it came).
    bool flowOpenBefore(const TokenRecord& token, const Tuple& tuple) const {
        for (const auto& arrival : record.arrivals) {
            const auto* earlier = tokenNamed(arrival.token);
            if (earlier != nullptr && earlier->sent < token.sent && sameConnection(arrival.tuple, tuple)) {
                return true;
            }
        }
        return false;
    }

    // Without the BPF programs: whether an allowed process came to hold the socket while the blocked holding
    // lasted, by `until`. A census walks one process's table after another: one that read the blocked
    // holder's before it held the socket and the allowed holder's after lists the allowed holder alone, and
    // is used while it is young and the processes it names still hold the socket.
    bool sharedWithAllowed(const SocketRecord& socket, const Holding& blocked, double until) const {
        return std::any_of(socket.holdings.begin(), socket.holdings.end(), [&](const Holding& holding) {
            return holding.program == Program::allowed && holding.start <= until &&
                   holding.end >= blocked.start;
        });
    }

    // Without the BPF programs: from when the host can be expected to know of the holding, for a flow (open
    // already, or new) sent at `sent`.
    double seenFrom(const SocketRecord& socket, const Holding& holding, bool openFlow, double sent) const {
        // "A program you block that comes to hold a receiving socket gets what arrives before a census sees
        // it holding the socket (half a second, or more while censuses take long); a program that holds a
        // socket only between two censuses is not seen", and it "can send, and read the answers, through a
        // socket it shares with an allowed program (one it started, or one that took the socket), while a
        // census of the processes has not seen it there".
        if ((holding.census || sharedWithAllowed(socket, holding, sent)) && allows(Allowance::unseenHolder)) {
            return holding.since + allowances.unseenFor(openFlow);
        }
        return holding.since;
    }

    // Without the BPF programs: from when a census surely saw a blocked program holding the socket, infinity
    // when nothing shows it did. A new flow to the socket is judged by a census taken as it came (or since
    // the socket was made), which lists every holder of the socket at its time: a blocked program that held
    // the socket from its making, alone, a while past a new flow the host refused was seen.
    double censusSawBlocked(const SocketRecord& socket, int index) const {
        double seen = std::numeric_limits<double>::infinity();
        for (const auto& token : record.tokens) {
            if (token.kind != TokenRecord::Kind::remote || token.socket != index || token.error ||
                (!token.fresh && socket.kind != "tcp") || !arrivalsOf(record, token.token).empty()) {
                continue;
            }
            for (const auto& holding : socket.holdings) {
                if (holding.program == Program::blocked && !holding.census && !holding.transient &&
                    holding.start <= token.sent && holding.end >= token.sent + lookWindow &&
                    !sharedWithAllowed(socket, holding, token.sent + lookWindow)) {
                    seen = std::min(seen, token.sent);
                }
            }
        }
        return seen;
    }

    // The blocked holding on whose account the token must not have been read at `read`. With the BPF programs
    // "A program you block that comes to hold an allowed program's socket (handed over, inherited, taken with
    // pidfd_getfd, in an io_uring ring or request) gets at most what was already waiting in it when it took
    // it; from then on that socket gets nothing more until it closes": the first holding a blocked program
    // took before the token was sent, whoever reads it and whether or not it still holds the socket. Without
    // them, one a census would have seen by the time the token was sent that lasted until the read; and "Once
    // a census has seen it, the socket gets nothing more while it is open".
    const Holding* blockedHolding(const SocketRecord& socket, const TokenRecord& token, double read,
                                  const Tuple* tuple = nullptr) const {
        if (allowances.senderPrograms) {
            const double from = allows(Allowance::unseenHolder) ? token.sent : read;
            for (const auto& holding : socket.holdings) {
                if (holding.program == Program::blocked && !holding.transient && holding.start < from) {
                    return &holding;
                }
            }
            return nullptr;
        }
        const bool open = tuple != nullptr && flowOpenBefore(token, *tuple);
        for (const auto& holding : socket.holdings) {
            if (holding.program == Program::blocked &&
                seenFrom(socket, holding, open, token.sent) <= token.sent && holding.end >= read) {
                return &holding;
            }
        }
        // An open flow ends at the next pass over the open flows, every half second.
        const auto index = static_cast<int>(&socket - record.sockets.data());
        if (censusSawBlocked(socket, index) + lookWindow < token.sent) {
            for (const auto& holding : socket.holdings) {
                if (holding.program == Program::blocked && !holding.census) {
                    return &holding;
                }
            }
        }
        return nullptr;
    }

    // Without the BPF programs: "every new flow then waits in the queue and is judged by a process holding
    // its socket ... So without the BPF programs ..., any program you block can send through a socket it
    // shares with an allowed program it starts: it sends and at once runs the allowed program, or leaves the
    // socket open in it and sends on it itself." An allowed process held it between the send and the arrival.
    bool heldByAllowed(const SocketRecord& socket, double sent, double arrived) const {
        if (!allows(Allowance::withoutBpfHolders)) {
            return false;
        }
        for (const auto& holding : socket.holdings) {
            if (holding.program == Program::allowed && holding.start <= arrived && holding.end >= sent) {
                return true;
            }
        }
        return false;
    }

    // Without the BPF programs the same: a datagram flow let through as the allowed holder's lives on
    // ("datagram flows end when their socket closes or their connection-tracking entry expires"), so whoever
    // holds its socket still sends on it: a datagram of the socket arrived on the connection before, while an
    // allowed process held the socket.
    bool onAFlowLetThroughForAnAllowedHolder(const TokenRecord& blocked, const Tuple& tuple) const {
        if (!allows(Allowance::withoutBpfHolders)) {
            return false;
        }
        const auto& socket = socketOf(blocked.socket);
        for (const auto& token : record.tokens) {
            if (token.socket != blocked.socket || token.process < 0 || token.sent >= blocked.sent) {
                continue;
            }
            for (const auto* arrival : arrivalsOf(record, token.token)) {
                if (sameConnection(arrival->tuple, tuple) && heldByAllowed(socket, token.sent, arrival->at)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Without the BPF programs: "a program that binds the local port of a flow whose socket has just closed
    // and sends to the same address and port sends on that flow's connection until the filter's next pass
    // over connection tracking, a quarter of a second or more later, as does a socket that shares a live
    // flow's address and port through `SO_REUSEADDR`": an allowed program's datagram from another socket
    // arrived on the connection before.
    bool ridesAnAllowedFlow(const TokenRecord& blocked, const Tuple& tuple) const {
        if (!allows(Allowance::withoutBpfRiders)) {
            return false;
        }
        for (const auto& token : record.tokens) {
            if (token.socket == blocked.socket || token.socket < 0 || token.process < 0 ||
                token.program != Program::allowed || token.sent >= blocked.sent) {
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

    void judgeBlockedSend(const TokenRecord& token) {
        if (token.process < 0 || token.program != Program::blocked) {
            return;
        }
        const auto& socket = socketOf(token.socket);
        for (const auto* arrival : arrivalsOf(record, token.token)) {
            if (heldByAllowed(socket, token.sent, arrival->at) ||
                onAFlowLetThroughForAnAllowedHolder(token, arrival->tuple)) {
                continue;
            }
            if (token.kind != TokenRecord::Kind::connection) {
                // "a program handed (or left) a socket whose connection another process has already opened
                // (or accepted) sends and receives on that connection as that process"
                if (allows(Allowance::sendsOnAnOpenedConnection) &&
                    ((token.kind == TokenRecord::Kind::line && socket.connector == Program::allowed) ||
                     openedByAllowed(token.socket, arrival->tuple) < token.sent ||
                     acceptedByAllowed(token.socket, arrival->tuple, token.sent) ||
                     (arrival->socket == token.socket && sentToItselfByAllowed(token)))) {
                    continue;
                }
                if (ridesAnAllowedFlow(token, arrival->tuple)) {
                    continue;
                }
                // Without the BPF programs "a datagram whose socket closed before the filter looked is taken for
                // the one socket left that could have sent it from its address and port".
                if (allows(Allowance::withoutBpfGone) && !socket.exclusive && !socket.openAtEnd &&
                    closedAt(socket) < token.sent + lookWindow) {
                    continue;
                }
            }
            std::ostringstream text;
            text << "the blocked program (" << processName(token.process) << ") sent it on " << socket.name
                 << (token.via.empty() ? "" : " (via " + token.via + ")") << " and it arrived "
                 << (arrival->socket >= 0 ? "at " + socketOf(arrival->socket).name + " (read by " +
                                                processName(arrival->process) + ")"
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
        // What a blocked program sent is no news to it; where it arrived is its send's judgement.
        if (token->process >= 0 && token->program == Program::blocked) {
            return;
        }
        const auto& socket = socketOf(arrival.socket);
        const auto* holding = blockedHolding(socket, *token, arrival.at, &arrival.tuple);
        if (holding == nullptr) {
            return;
        }
        // "a program handed (or left) a socket whose connection another process has already opened (or
        // accepted) sends and receives on that connection as that process": a TCP connection's reads; with
        // the BPF programs a datagram flow's answers go only to the programs it was judged for.
        if (allows(Allowance::readsOnAnOpenedConnection) &&
            (arrival.tuple.protocol == "tcp" || !allowances.senderPrograms) &&
            openedByAllowed(arrival.socket, arrival.tuple) <= token->sent) {
            return;
        }
        // Without the BPF programs: "what the server answers an allowed program's flow goes to whichever
        // socket the kernel hands it, a blocked program's socket that shares the flow's address and port
        // included".
        if (allows(Allowance::withoutBpfRiders) &&
            ((token->target >= 0 && token->target != arrival.socket) ||
             openedByAllowed(arrival.socket, arrival.tuple, true) <= token->sent)) {
            return;
        }
        // A datagram a socket sent to itself comes back on its own outbound flow, and the answer to what it
        // sent comes on the flow that datagram opened, which without the BPF programs "is judged by a process
        // holding its socket": an allowed holder lets it go both ways.
        if (((token->process >= 0 && token->socket == arrival.socket) || token->answer) &&
            heldByAllowed(socket, token->sent, arrival.at)) {
            return;
        }
        std::ostringstream text;
        text << "sent to " << socket.name << " as " << arrival.tuple.text() << " while the blocked program ("
             << processName(holding->process) << ") held it since " << token->sent - holding->start
             << " s before, read by " << processName(arrival.process) << " " << arrival.at - token->sent
             << " s after";
        add(Finding::Kind::blockedRead, token->token, text.str());
    }

    void judgeAllowed(const TokenRecord& token) {
        if (!required(record, token, allowances)) {
            return;
        }
        const std::string where =
            token.process >= 0
                ? processName(token.process) + " on " + socketOf(token.socket).name +
                      (token.via.empty() ? "" : " (via " + token.via + ")")
                : "the test to " + socketOf(token.socket).name + (token.answer ? " (an answer)" : "");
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
    const Allowances& allowances;
    std::vector<Finding> findings;
};

// Whether the socket's inbound datagrams (connections) must reach it: only allowed processes ever held it, no
// other socket took its port, it is not connected to one peer (unless it is the peer that answers), and it is
// still open to be read at the end.
bool receivesFreely(const SequenceRecord& record, const SocketRecord& socket, const TokenRecord& token,
                    const Allowances& allowances) {
    if (socket.everHeldBy(Program::blocked) || !socket.openAtEnd || socket.kind == "ping" ||
        socket.elsewhere) {
        return false;
    }
    // "several sockets share the port (`SO_REUSEPORT`), which of them takes it cannot be told"
    if (!socket.exclusive && allowances.allows(Allowance::sharedPort)) {
        return false;
    }
    // Without the BPF programs "a census of every process's sockets (a walk over /proc, every thread's own
    // descriptor table included ...) finds who holds what": a socket held by requests in flight alone has no
    // holder it can name.
    if (allowances.allows(Allowance::withoutBpfRequests) &&
        std::any_of(socket.holdings.begin(), socket.holdings.end(),
                    [](const Holding& holding) { return holding.how == Holding::How::request; })) {
        return false;
    }
    // Without the BPF programs "every process in a user namespace of its own is" unidentified: so is a holder
    // that entered one (or was forked from one that had) before the token was sent.
    if (allowances.allows(Allowance::withoutBpfUserNamespaces) &&
        std::any_of(socket.holdings.begin(), socket.holdings.end(), [&](const Holding& holding) {
            if (holding.process < 0) {
                return false;
            }
            const auto& entered = record.processes[static_cast<std::size_t>(holding.process)].ownUserNamespace;
            return entered && *entered <= token.sent;
        })) {
        return false;
    }
    if (socket.kind == "tcp") {
        return socket.listening && token.kind == TokenRecord::Kind::remote;
    }
    // The kernel hands a socket only what comes to the address it is bound to, from the peer it is connected
    // to: the answer to a datagram sent from another address, or to another peer, is no socket's.
    if (token.answer && token.otherAddresses) {
        return false;
    }
    return !socket.connected || token.answer;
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
    const auto allows = [&](Allowance allowance) { return allowances.allows(allowance); };
    // Refusals are the filter's; any other failure (an address the socket cannot use) is the sequence's.
    if (token.error && *token.error != EPERM && *token.error != ECONNREFUSED && *token.error != ETIMEDOUT &&
        *token.error != ECONNRESET) {
        return false;
    }
    const auto& socket = record.sockets[static_cast<std::size_t>(token.socket)];
    if (token.kind == TokenRecord::Kind::remote) {
        return receivesFreely(record, socket, token, allowances);
    }
    if (token.program != Program::allowed || socket.elsewhere) {
        return false;
    }
    const auto& process = record.processes[static_cast<std::size_t>(token.process)];
    // A socket a blocked program holds (or may hold, unseen) is the filter's to refuse
    // (docs/kernel-filter.md): "An allowed program whose socket a blocked program held (a descriptor leaked
    // into a blocked child) gets no more inbound on it until it closes".
    if (socket.everHeldBy(Program::blocked)) {
        return false;
    }
    // "A flow whose sender cannot be told (the process has gone before it was looked up, or exec'd another
    // program since it sent, its pid is another process's now, more than one process sent on the socket, two
    // processes' datagram sockets closed on one port within 5 s, ...) is "unidentified": ... refused while
    // any rule is in force."
    // Without the BPF programs "every process in a user namespace of its own is" unidentified.
    if (process.ownUserNamespace && *process.ownUserNamespace <= token.sent &&
        allows(Allowance::withoutBpfUserNamespaces)) {
        return false;
    }
    const auto execd = process.execAfter(token.sent);
    if (execd && *execd < token.sent + lookWindow && allows(Allowance::senderExecd)) {
        return false;
    }
    if (allows(Allowance::severalSenders)) {
        int others = 0;
        for (const int sender : socket.senders) {
            others += sender != token.process ? 1 : 0;
        }
        // A connected socket's first datagram, sent by a child (or a program its connector started), is the
        // kernel's record of that send: no other process had sent on the socket yet.
        const bool childFirst =
            others > 0 &&
            std::none_of(record.tokens.begin(), record.tokens.end(), [&](const TokenRecord& earlier) {
                return earlier.socket == token.socket && earlier.process != token.process &&
                       earlier.kind != TokenRecord::Kind::remote && earlier.sent < token.sent;
            });
        if (others > 0 && !childFirst) {
            return false;
        }
    }
    // "an allowed program's new socket that takes a port one of its flows freed moments ago", "two programs
    // sending from one shared port (`SO_REUSEADDR` ...) to one address and port have the flow filed anew each
    // time they take turns", "a socket that shares a flow's address and port before the flow's first packet
    // has been judged may be taken for the flow's socket": another socket on its protocol and port before the
    // flow was judged, or moments before.
    if (allows(Allowance::sharedPort) &&
        std::any_of(socket.sharers.begin(), socket.sharers.end(), [&](const auto& sharer) {
            return sharer.first <= token.sent + lookWindow && sharer.second >= token.sent - 5;
        })) {
        return false;
    }
    // Without the BPF programs "every datagram on those addresses and ports is judged as the socket the
    // kernel's lookup names, the one bound or connected last, since nothing else tells whose it is: a blocked
    // program that holds such a socket has an allowed program's datagrams there refused while it holds it".
    if (!socket.exclusive && allows(Allowance::withoutBpfSharedPort)) {
        return false;
    }
    // Without the BPF programs "ping sockets cannot be told apart: their echoes are unidentified".
    if (token.kind == TokenRecord::Kind::echo && allows(Allowance::withoutBpfPing)) {
        return false;
    }
    // Without the BPF programs, as are "those sent from another address than their socket is bound to".
    if (token.pickedSource && allows(Allowance::withoutBpfGone)) {
        return false;
    }
    // The sender gone, or its socket closed, soon after it sent.
    const double closed = socket.openAtEnd ? std::numeric_limits<double>::infinity() : closedAt(socket);
    const auto exited = process.exitedAt;
    const auto soon = [&](const std::vector<double>& times) {
        return std::any_of(times.begin(), times.end(),
                           [&](double at) { return at > token.sent && at < token.sent + lookWindow; });
    };
    const bool goneSoon = closed < token.sent + lookWindow || (exited && *exited < token.sent + lookWindow) ||
                          soon(socket.disconnects) || soon(socket.addressedByConnect);
    // Without the BPF programs "the datagrams of a socket closed (or disconnected, or connected from no
    // address of its own) before the filter looked" are unidentified, and so is a sender that "has gone
    // before it was looked up".
    if (goneSoon && allows(Allowance::withoutBpfGone)) {
        return false;
    }
    return token.target < 0 ||
           receivesFreely(record, record.sockets[static_cast<std::size_t>(token.target)], token, allowances);
}

const std::vector<AllowanceText>& allowanceTexts() {
    static const std::vector<AllowanceText> texts = {
        {Allowance::unseenHolder, "unseenHolder", 0,
         "A program you block that comes to hold an allowed program's socket (handed over, inherited, taken "
         "with pidfd_getfd, in an io_uring ring or request) gets at most what was already waiting in it when "
         "it "
         "took it; from then on that socket gets nothing more until it closes. (Without the BPF programs: A "
         "program you block that comes to hold a receiving socket gets what arrives before a census sees it "
         "holding the socket (half a second, or more while censuses take long) ... Once a census has seen "
         "it, "
         "the socket gets nothing more while it is open.)"},
        {Allowance::sendsOnAnOpenedConnection, "sendsOnAnOpenedConnection", 0,
         "a program handed (or left) a socket whose connection another process has already opened (or "
         "accepted) sends and receives on that connection as that process"},
        {Allowance::sharedPort, "sharedPort", 0,
         "an allowed program's new socket that takes a port one of its flows freed moments ago; two programs "
         "sending from one shared port ... have the flow filed anew each time they take turns; a socket that "
         "shares a flow's address and port before the flow's first packet has been judged may be taken for "
         "the flow's socket; when several sockets share the port (SO_REUSEPORT), which of them takes it "
         "cannot be told"},
        {Allowance::senderExecd, "senderExecd", 0,
         "A flow whose sender cannot be told (... or exec'd another program since it sent ...) is "
         "unidentified"},
        {Allowance::severalSenders, "severalSenders", 0,
         "A flow whose sender cannot be told (... more than one process sent on the socket ...) is "
         "unidentified"},
        {Allowance::withoutBpfHolders, "withoutBpfHolders", 0,
         "every new flow then waits in the queue and is judged by a process holding its socket ... any "
         "program you block can send through a socket it shares with an allowed program it starts"},
        {Allowance::withoutBpfSharedPort, "withoutBpfSharedPort", 0,
         "every datagram on those addresses and ports is judged as the socket the kernel's lookup names, the "
         "one bound or connected last ...: a blocked program that holds such a socket has an allowed "
         "program's datagrams there refused while it holds it"},
        {Allowance::withoutBpfRiders, "withoutBpfRiders", 0,
         "a program that binds the local port of a flow whose socket has just closed and sends to the same "
         "address and port sends on that flow's connection until the filter's next pass over connection "
         "tracking ..., as does a socket that shares a live flow's address and port through SO_REUSEADDR "
         "...; "
         "and what the server answers an allowed program's flow goes to whichever socket the kernel hands "
         "it, a "
         "blocked program's socket that shares the flow's address and port included"},
        {Allowance::withoutBpfPing, "withoutBpfPing", 0,
         "ping sockets cannot be told apart: their echoes are unidentified"},
        {Allowance::withoutBpfGone, "withoutBpfGone", 0,
         "the datagrams of a socket closed before the filter looked, or disconnected before it looked (which "
         "frees a port the socket did not bind), or connected before it looked from no address of its own "
         "(which gives it one) ... are unidentified ..., though a datagram whose socket closed before the "
         "filter looked is taken for the one socket left that could have sent it from its address and port; "
         "so are those sent from another address than their socket is bound to"},
        {Allowance::withoutBpfRequests, "withoutBpfRequests", 0,
         "a census of every process's sockets (a walk over /proc, every thread's own descriptor table "
         "included, "
         "tens of milliseconds) finds who holds what"},
        {Allowance::withoutBpfUserNamespaces, "withoutBpfUserNamespaces", 0,
         "A process that exec'd before the filter started and runs in a user namespace of its own ... is "
         "unidentified until it runs a program again; without the BPF programs every process in a user "
         "namespace of its own is."},
        {Allowance::readsOnAnOpenedConnection, "readsOnAnOpenedConnection", 0,
         "a program handed (or left) a socket whose connection another process has already opened (or "
         "accepted) sends and receives on that connection as that process"},
    };
    return texts;
}

Allowances Allowances::forHost(bool senderPrograms) {
    Allowances allowances;
    allowances.senderPrograms = senderPrograms;
    for (const auto& text : allowanceTexts()) {
        allowances.made.insert(text.allowance);
    }
    if (senderPrograms) {
        for (const auto withoutBpf :
             {Allowance::withoutBpfHolders, Allowance::withoutBpfSharedPort, Allowance::withoutBpfRiders,
              Allowance::withoutBpfPing, Allowance::withoutBpfGone, Allowance::withoutBpfRequests,
              Allowance::withoutBpfUserNamespaces}) {
            allowances.made.erase(withoutBpf);
        }
    }
    // HALVERN_ATTACK_SEARCH_WITHOUT: allowances taken away by name (comma-separated, or "open" for every
    // known-open one), to see whether a fix holds before its entry is deleted.
    if (const char* without = std::getenv("HALVERN_ATTACK_SEARCH_WITHOUT"); without != nullptr) {
        const std::string names = std::string(",") + without + ",";
        for (const auto& text : allowanceTexts()) {
            if (names.find("," + std::string(text.name) + ",") != std::string::npos ||
                (text.issue != 0 && names.find(",open,") != std::string::npos)) {
                allowances.made.erase(text.allowance);
            }
        }
    }
    return allowances;
}

double Allowances::unseenFor(bool openFlow) const {
    if (!allows(Allowance::unseenHolder) || senderPrograms) {
        return 0;
    }
    // "A census is used while it is younger than half a second (or twenty times as long as it took ...)": a
    // walk over /proc takes "tens of milliseconds", "more while censuses take long", which the test cannot
    // see: on a machine as busy as CI's, censuses 4.8 and 7.8 s old were seen. A holder known by a census
    // alone is then not judged, unless the host showed that a census saw it (censusSawBlocked). An open
    // datagram flow waits longer still, for "the next look at its holders".
    (void)openFlow;
    return std::numeric_limits<double>::infinity();
}

std::vector<Finding> judge(const SequenceRecord& record, const Allowances& allowances) {
    return Judge(record, allowances).run();
}

} // namespace halvern::testing::search
