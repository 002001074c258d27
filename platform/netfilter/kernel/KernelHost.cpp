#include "platform/netfilter/kernel/KernelHost.h"

#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/kernel/PacketHeaders.h"
#include "platform/netfilter/kernel/RulesetGeneration.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

const Logger& hostLog() {
    static const Logger logger("com.tovesmark.halvern", "kernel-host");
    return logger;
}

// Sets the timer to fire once after `seconds` (at once for none left), to repeat every `interval` seconds
// after that (0: once), or, with `seconds` negative, disarms it; false when the kernel refused.
bool setTimer(int timer, double seconds, double interval = 0) {
    const auto spec = [](double value) {
        timespec time{};
        time.tv_sec = static_cast<time_t>(value);
        time.tv_nsec = static_cast<long>((value - static_cast<double>(time.tv_sec)) * 1e9);
        return time;
    };
    itimerspec when{};
    if (seconds >= 0) {
        when.it_value = spec(std::max(seconds, 1e-9));
        when.it_interval = spec(interval);
    }
    return ::timerfd_settime(timer, 0, &when, nullptr) == 0;
}

void wake(int eventFd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
}

// The queue every filter binds first (the outbound ones by class of users, then the inbound one, IPv4 then
// IPv6): whoever holds the others holds it.
std::uint16_t firstBoundQueue() {
    return outboundQueueNumber(UserClass::root, 4);
}

} // namespace

std::optional<KernelHost::FlowQueues> KernelHost::bindQueues(std::string& error) {
    FlowQueues queues;
    for (const int ipVersion : {4, 6}) {
        for (int users = 0; users <= userClassCount; ++users) {
            const auto number = users < userClassCount
                                    ? outboundQueueNumber(static_cast<UserClass>(users), ipVersion)
                                    : inboundQueueNumber(ipVersion);
            auto queue = PacketQueue::open(number, error);
            if (!queue) {
                return std::nullopt;
            }
            queues.push_back(std::move(queue));
        }
    }
    return queues;
}

bool KernelHost::queuesHeldElsewhere(std::string& reason) {
    return !PacketQueue::open(firstBoundQueue(), reason);
}

std::unique_ptr<KernelHost> KernelHost::start(std::shared_ptr<FilterHost> host, const Options& options,
                                              std::string& error) {
    auto queues = bindQueues(error);
    return queues ? start(std::move(host), options, std::move(*queues), error) : nullptr;
}

std::unique_ptr<KernelHost> KernelHost::start(std::shared_ptr<FilterHost> host, const Options& options,
                                              FlowQueues queues, std::string& error) {
    std::unique_ptr<KernelHost> kernel(new KernelHost(std::move(host), std::move(queues)));
    if (kernel->wakeFd < 0 || kernel->sweepFd < 0 || kernel->deadlineFd < 0) {
        error = "cannot make the host's event descriptors";
        return nullptr;
    }
    if (!kernel->diagnostics.valid() || !kernel->conntrack.valid()) {
        error = "cannot open socket diagnostics or connection tracking";
        return nullptr;
    }
    kernel->dnsLog = DnsAnswerLog::open(dnsLogGroup, kernel->names, error);
    KernelHost* raw = kernel.get();
    if (!kernel->dnsLog) {
        return nullptr;
    }
    kernel->rulesOptions = {.filterLoopback = options.filterLoopback};
    const auto chains = KernelRules::install(kernel->rulesOptions);
    if (!chains) {
        error = "cannot install the filter rules";
        return nullptr;
    }
    kernel->installedChains = *chains;
    // The rules make connection tracking start in this namespace; from now on it counts bytes.
    if (!ConntrackTable::enableAccounting()) {
        hostLog().error("Could not turn on connection accounting: flows will report no bytes");
    }
    std::string missing = "they are turned off";
    if (options.senderPrograms) {
        missing = "the network namespace has no cookie";
        if (const auto namespaceCookie = networkNamespaceCookie()) {
            // Every program is judged by what each process exec'd: its record is kept from the first.
            kernel->execs = ExecPrograms::create(missing);
            std::string refused;
            kernel->starts = kernel->execs ? ProcessStarts::attach(*namespaceCookie, refused, {}, kernel->execs.get())
                                           : nullptr;
            if (kernel->execs && !kernel->starts) {
                missing = "the kernel keeps no record of execs: " + refused;
            }
            if (kernel->starts) {
                kernel->senders =
                    FlowSenders::attach(*namespaceCookie, options.filterLoopback, missing, kernel->execs.get());
            }
        }
    }
    if (!kernel->senders) {
        kernel->starts.reset();
        kernel->execs.reset();
    }
    if (!kernel->senders) {
        hostLog().log("Every new flow waits for the host, and senders are looked up through /proc: {}", missing);
    } else if (!kernel->senders->recordsSends()) {
        hostLog().log(
            "The kernel records no datagram flow's sends as they leave (it takes no netfilter programs): "
            "their senders are found through their sockets");
    }
    if (kernel->senders) {
        kernel->recordHandler = std::make_unique<FlowSenders::RecordHandler>(FlowSenders::RecordHandler{
            [raw](std::uint64_t cookie, std::optional<socket_port> ping, bool closed) {
                raw->judge->sendRecorded(cookie, ping, closed, dispatch::uptimeNow());
            },
            [raw](const DecidedConnection& connection) {
                raw->judge->receiveDecided(connection, dispatch::uptimeNow());
            },
            [raw](const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid) {
                raw->judge->otherSocketSent(flow, cookie, uid, dispatch::uptimeNow());
            }});
    }
    if (kernel->senders) {
        std::string refused;
        kernel->delivery = SocketDelivery::attach(*networkNamespaceCookie(), kernel->senders->boundFlows(), refused,
                                                  kernel->execs.get());
        if (kernel->delivery) {
            kernel->noticeHandler =
                std::make_unique<SocketDelivery::NoticeHandler>(SocketDelivery::NoticeHandler{
                    [raw](std::uint64_t cookie, std::uint64_t version, const FlowTuple& socket, std::uint8_t state) {
                        raw->judge->socketHoldersChanged(cookie, version, socket, state, dispatch::uptimeNow());
                    },
                    [raw](const FlowTuple& flow, std::uint64_t cookie, std::uint32_t uid) {
                        raw->judge->otherSocketReceived(flow, cookie, uid, dispatch::uptimeNow());
                    }});
        } else {
            hostLog().log(
                "What arrives for a socket is delivered whoever comes to hold it until a census sees them, "
                "and a pass over the open flows every half second looks at their holders ({})",
                refused);
        }
        kernel->census =
            SocketCensus::attach(*networkNamespaceCookie(), refused, kernel->execs.get(), kernel->delivery.get());
        if (kernel->census) {
            SocketCensus* census = kernel->census.get();
            kernel->processes.useCensusPass([census](const auto& found) { return census->pass(found); });
        } else {
            hostLog().log("Every holder of an inbound flow's socket is found through /proc ({})", refused);
        }
        if (kernel->delivery && kernel->census) {
            // The sockets made before the programs were have no record but what a census finds holding them now;
            // each socket's cookie is asked for first, so that what it finds is filed under it.
            kernel->diagnostics.everySocket();
            kernel->census->pass([](std::uint64_t, const SocketHolder&) {});
        }
    }
    if (!kernel->census) {
        // A walk over /proc lists every namespace's sockets: only those of the host's count.
        SocketDiagnostics* diagnostics = &kernel->diagnostics;
        kernel->processes.useHostSockets([diagnostics](std::vector<std::uint64_t>& inodes) {
            return diagnostics->everySocket([&](const SocketFacts& socket) { inodes.push_back(socket.inode); });
        });
    }
    if (kernel->delivery) {
        kernel->holders = std::make_unique<KernelSocketHolders>(*kernel->delivery, kernel->processes);
    } else {
        kernel->holders = std::make_unique<CensusSocketHolders>(kernel->processes);
    }
    if (!kernel->senders) {
        // Without the kernel's records every sender is found by the socket it holds: the index of every socket's
        // owner is built now, so that the first flows do not pay for it. With them nothing asks it.
        kernel->processes.refresh();
    }
    if (kernel->starts) {
        kernel->tokens.useProcessStarts(kernel->starts.get());
        // A process that has exited by the time who it is is looked up is judged by what it exec'd.
        const std::shared_ptr<const ProcessStarts> records = kernel->starts;
        kernel->recordedPrograms = codesign::installRecordedProgramSource(
            [records](const codesign::AuditToken& token, const codesign::ExecutableFile& runs) {
                return records->recordedProgram(token, runs);
            });
    }
    kernel->judge = std::make_unique<FlowJudge>(
        kernel->host,
        FlowJudge::Kernel{kernel->diagnostics, kernel->senders.get(), *kernel->holders, kernel->tokens,
                          kernel->conntrack, kernel->names, kernel->delivery.get()},
        FlowJudge::Limits{});
    const int wakeDescriptor = kernel->wakeFd;
    kernel->host->setVerdictChangeObserver([wakeDescriptor] { wake(wakeDescriptor); });
    kernel->thread = std::thread([raw] { raw->run(); });
    kernel->guard = std::thread([raw] { raw->guardRules(); });
    hostLog().log("Kernel host is filtering (loopback {}, senders recorded {})",
                  options.filterLoopback ? "filtered" : "passes", kernel->senders ? "in the kernel" : "through /proc");
    return kernel;
}

KernelHost::KernelHost(std::shared_ptr<FilterHost> host, FlowQueues queues)
    : host(std::move(host)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sweepFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      deadlineFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), queues(std::move(queues)) {}

KernelHost::~KernelHost() {
    host->setVerdictChangeObserver(nullptr);
    if (guard.joinable()) {
        {
            std::lock_guard lock(guardMutex);
            guardStopping = true;
        }
        guardWake.notify_all();
        guard.join();
    }
    if (thread.joinable()) {
        stopping = true;
        wake(wakeFd);
        thread.join();
        const bool midPass = judge->sweeping();
        countLast();
        judge->releaseAll();
        const auto& index = processes.statistics();
        const FlowJudge::Statistics costs = judge->statistics();
        const double flowCount = static_cast<double>(std::max<std::uint64_t>(costs.flows, 1));
        std::uint64_t unreadable = 0;
        for (const auto& queue : queues) {
            unreadable += queue->malformedCount();
        }
        const std::uint64_t answers = dnsLog->answerCount();
        const std::uint64_t ignoredAnswers = dnsLog->ignoredCount();
        const std::uint64_t recordsLost = senders ? senders->lostRecords() : 0;
        const std::uint64_t noticesLost = delivery ? delivery->lostNotices() : 0;
        // The readers go first: unbinding one may still hand over what it had read.
        queues.clear();
        dnsLog.reset();
        judge.reset();
        recordedPrograms.reset();
        delivery.reset();
        senders.reset();
        KernelRules::remove();
        hostLog().log(
            "Kernel host stopped{}; its rules are removed. {} new flows ({} decided in the kernel, {} "
            "identified by their sender, {} found by the kernel's record of their send, {} waited for the "
            "sender, {} unidentified as no sender was found, {} refused over their "
            "direction's or their user's budget), {} records the kernel could not hand over (their "
            "connections waited for the host), {} times connection tracking's announcements were lost, "
            "{} unreadable packets, {} verdicts "
            "or socket ends the kernel did not take, {} DNS answers ({} ignored); per flow: socket "
            "{:.1f} us, owner {:.1f} us, tokens {:.1f} us, verdict {:.1f} us; sweeps {:.1f} ms in all; "
            "holders: {} cached, {} recent, {} new-process, {} full scans, {} not found; {} censuses of "
            "every holder ({:.1f} ms in all, {} through /proc as the kernel's failed, {} answers put off), "
            "{} other programs holding a flow's socket judged with it, {} flows ended as another program "
            "came to hold their socket, {} datagrams held back on their way to another socket than their "
            "flow's, {} delivery notices the kernel could not hand over",
            midPass ? " in the middle of a pass over connection tracking" : "", costs.flows, costs.decided,
            costs.identified, costs.recorded, costs.waited, costs.unidentified, costs.overBudget, recordsLost,
            changesLost, unreadable, costs.failures, answers, ignoredAnswers, costs.socket / flowCount * 1e6,
            costs.owner / flowCount * 1e6, costs.tokens / flowCount * 1e6, costs.verdict / flowCount * 1e6,
            costs.sweeps * 1e3, index.hits, index.recentScans, index.newProcessScans, index.fullScans,
            index.misses, index.censuses, index.censusSeconds * 1e3, index.censusWalks, index.censusWaits,
            costs.holders, costs.holdersChanged, costs.riders, noticesLost);
    }
    for (const int fd : {wakeFd, sweepFd, deadlineFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// What connection tracking counted since the last pass (a pass over many flows takes seconds, one flow at a
// time) reaches the filter host before the filter stops: one read of the whole table, bounded, gives every
// flow its count, and the connections announced closing meanwhile are closed.
void KernelHost::countLast() {
    const double began = dispatch::uptimeNow();
    takeChanges();
    std::size_t connections = 0;
    const bool whole = conntrack.each(
        [this, &connections](const ConntrackEntry& entry) {
            ++connections;
            judge->countConnection(entry);
        },
        began + lastReadLimit);
    const double read = dispatch::uptimeNow();
    const auto counts = judge->reportCounts(began + lastCountLimit);
    hostLog().log("The kernel host's last count read {} connections{} in {:.1f} ms and reported {} flows in "
                  "{:.1f} ms{}",
                  connections, whole ? "" : " (not all: the table could not be read whole in time)",
                  (read - began) * 1e3, counts.reported, (dispatch::uptimeNow() - read) * 1e3,
                  counts.left > 0 ? fmt::format(" ({} with fewer bytes left out of time)", counts.left) : "");
}

void KernelHost::run() {
    std::vector<pollfd> fds;
    for (const auto& queue : queues) {
        fds.push_back({queue->fd(), POLLIN, 0});
    }
    const std::size_t first = fds.size();
    const int records = senders ? senders->recordFd() : -1;
    const int execs = starts ? starts->fd() : -1;
    const int deliveries = delivery ? delivery->noticeFd() : -1;
    for (const int fd :
         {dnsLog->fd(), conntrack.eventFd(), wakeFd, sweepFd, deadlineFd, records, execs, deliveries}) {
        fds.push_back({fd, POLLIN, 0}); // a negative descriptor is left out by poll
    }
    while (!stopping) {
        for (auto& fd : fds) {
            fd.revents = 0;
        }
        // While slices of work are left the host only looks whether anything came, between two slices.
        if (::poll(fds.data(), fds.size(), judge->hasWork() || removingSends ? 0 : -1) < 0 &&
            errno != EINTR) {
            hostLog().error("The kernel host cannot wait for packets: {}", std::strerror(errno));
            break;
        }
        // DNS answers first: a connection to an answered address follows its answer closely.
        if (fds[first].revents & POLLIN) {
            dnsLog->receive();
        }
        // The kernel's records before the packets that wait for them are read again, and before the changes of
        // the connections they name.
        if (fds[first + 5].revents & POLLIN) {
            takeRecords();
        }
        // Changes to cleared sockets' holders before the packets, which are then judged by the holders they
        // have now.
        if (fds[first + 7].revents & POLLIN) {
            takeNotices();
        }
        if (fds[first + 1].revents & POLLIN) {
            takeChanges();
        }
        // A few inbound packets a round at most: a flood from outside waits its turn, and this machine's own
        // first packets never wait behind more than these. Of each class of users' queue a slice a round: one
        // user's flood keeps another class's first packets behind that slice of its own at most.
        for (std::size_t index = 0; index < queues.size(); ++index) {
            if (fds[index].revents & POLLIN) {
                PacketQueue& queue = *queues[index];
                const bool inbound = queue.number() == inboundQueueNumber(4) || queue.number() == inboundQueueNumber(6);
                const int limit = inbound ? inboundPerRound : outboundPerRound;
                const double until = dispatch::uptimeNow() + sliceTime;
                int received = 0;
                const std::function<void(const QueuedPacket&)> handle = [&](const QueuedPacket& packet) {
                    ++received;
                    judge->receive(queue, packet, dispatch::uptimeNow());
                };
                for (int read = 0; read < limit && (read == 0 || dispatch::uptimeNow() < until); ++read) {
                    const int before = received;
                    queue.receive(handle, 1);
                    if (received == before) {
                        break; // nothing more waits (or what came was no packet): the next round looks again
                    }
                }
            }
        }
        if (fds[first + 2].revents & POLLIN) {
            drain(wakeFd);
            judge->applyVerdictChanges(dispatch::uptimeNow());
        }
        if (fds[first + 3].revents & POLLIN) {
            drain(sweepFd);
            sweeping = false;
            if (senders && !removingSends && dispatch::uptimeNow() - sendsLookedAt >= staleSendInterval) {
                removingSends = true;
                sendsLookedAt = dispatch::uptimeNow();
            }
            const std::size_t open = judge->flowCount(false) + judge->flowCount(true);
            if (open >= largePass) {
                hostLog().log("The kernel host begins a pass over connection tracking for {} flows", open);
            }
            judge->beginSweep(dispatch::uptimeNow());
            passBusy = 0;
        }
        if (fds[first + 4].revents & POLLIN) {
            drain(deadlineFd);
            deadline.reset();
            judge->judgeOverdue(dispatch::uptimeNow());
        }
        // New processes of programs that have sent before last, as many as their users' budgets let the kernel tell:
        // their tokens are made of the kernel's records, and their identities looked up, ahead of their first
        // packets.
        if (fds[first + 6].revents & POLLIN) {
            starts->receive([this](const ProcessStart& started) {
                // The provider may begin to look up who the process is before its first flow.
                if (const SourceTokens read = tokens.processStarted(started); read.process) {
                    host->processStarted(read.application, read.process, read.executable);
                }
            });
        }
        if (removingSends) {
            // A slice a round: the records of sends whose packets never came here.
            removingSends = !senders->removeStaleSends(staleSendSlice);
        }
        if (judge->hasWork()) {
            const double start = dispatch::uptimeNow();
            const auto pass = judge->continueWork(start, start + sliceTime);
            passBusy += dispatch::uptimeNow() - start;
            if (pass) {
                // A pass over many connections takes a while: the next waits four times as long, so that the
                // passes take a fifth of the host's time at most, the rest going to new flows.
                sweepSpacing = std::max(sweepInterval, 4 * passBusy);
                if (pass->flows >= largePass) {
                    hostLog().log("The kernel host's pass over connection tracking looked at {} flows and ended {} "
                                  "in {:.1f} ms of its time ({:.1f} us a flow)",
                                  pass->flows, pass->ended, passBusy * 1e3,
                                  passBusy * 1e6 / static_cast<double>(pass->flows));
                }
                passBusy = 0;
            }
        }
        keepSweeping();
        armDeadline();
    }
}

void KernelHost::takeRecords() {
    if (senders) {
        senders->takeRecords(*recordHandler);
    }
}

void KernelHost::takeNotices() {
    if (delivery) {
        delivery->takeNotices(*noticeHandler);
    }
}

// Connection tracking's announcements: the closing of connections of the flows the host tracks.
void KernelHost::takeChanges() {
    std::vector<ConntrackEntry> changes;
    const bool complete = conntrack.takeChanges([&changes](const ConntrackEntry& entry) { changes.push_back(entry); });
    // A connection's record comes before its changes: whatever the kernel recorded until now is filed first.
    takeRecords();
    for (const ConntrackEntry& changed : changes) {
        judge->connectionChanged(changed);
    }
    if (!complete && changesLost++ % 1024 == 0) {
        // The next pass over the open flows finds the connections that closed meanwhile.
        hostLog().error("The host fell behind connection tracking's announcements ({} times so far): ended flows are "
                        "found by the next pass",
                        changesLost);
    }
}

void KernelHost::keepSweeping() {
    // With no flow and no refusal to remember a pass has nothing to do: the host then sleeps until a packet. The
    // next pass is timed from the end of the one under way.
    const bool needed = !judge->sweeping() && judge->needsSweeping();
    if (needed == sweeping) {
        return;
    }
    if (!setTimer(sweepFd, needed ? sweepSpacing : -1)) {
        if (timerFailures++ % 1024 == 0) {
            hostLog().error("The kernel host cannot set its timer of passes over connection tracking: {}",
                            std::strerror(errno));
        }
        return;
    }
    sweeping = needed;
}

void KernelHost::armDeadline() {
    // The timer fires when the first waiting packet's time is up; a sooner notice from the kernel wakes the
    // host before. A time already up (it passed while the host judged others) fires it at once: a negative
    // time would disarm it, and the packets would wait for nothing.
    const auto next = judge->nextDeadline();
    if (next == deadline) {
        return;
    }
    if (!setTimer(deadlineFd, next ? std::max(*next - dispatch::uptimeNow(), 0.0) : -1)) {
        if (timerFailures++ % 1024 == 0) {
            hostLog().error("The kernel host cannot set the timer of waiting packets: {}", std::strerror(errno));
        }
        return;
    }
    deadline = next;
}

void KernelHost::guardRules() {
    // The rules are listed (tens of milliseconds of the rule tools) only when the rule set has changed since
    // they were last found in place; asking its generation costs microseconds.
    RulesetGeneration generation;
    std::optional<std::uint32_t> checked = generation.current(); // the rules were installed in place just now
    // A tool that keeps changing them gets a line a minute, with how often it did so meanwhile.
    double lastLine = -1e300;
    std::uint64_t unsaid = 0;
    std::unique_lock lock(guardMutex);
    while (!guardWake.wait_for(lock, std::chrono::duration<double>(guardInterval), [this] { return guardStopping; })) {
        lock.unlock();
        const auto now = generation.current();
        if (!now || now != checked) {
            // Putting rules back changes the generation again: the next round lists once more, and finds
            // everything in place.
            const auto upkeep = KernelRules::keepInPlace(rulesOptions, installedChains);
            checked = upkeep.listed && upkeep.inPlace ? now : std::nullopt;
            if (!upkeep.listed || !upkeep.inPlace) {
                ++unsaid;
            }
            const double time = dispatch::uptimeNow();
            if (unsaid > 0 && time - lastLine >= guardLogSpacing) {
                std::vector<std::string> done;
                if (!upkeep.putBack.empty()) {
                    done.push_back(fmt::format("put back {}", fmt::join(upkeep.putBack, ", ")));
                }
                if (!upkeep.failed.empty()) {
                    done.push_back(fmt::format("could not put back {}", fmt::join(upkeep.failed, ", ")));
                }
                if (!upkeep.listed) {
                    done.push_back("could not list them");
                }
                hostLog().error(
                    "Another tool changed the host's rules ({} times since the last line about it): {}",
                    unsaid, fmt::join(done, "; "));
                lastLine = time;
                unsaid = 0;
            }
        }
        lock.lock();
    }
}

} // namespace halvern::netfilter::kernel
