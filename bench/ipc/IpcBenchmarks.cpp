// The per-flow path's sync onto an idle state queue, the coding of a ledger call, and one call over a
// service socket from connect to reply (the way the extension and the app call the helper).
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Message.h"
#include "tests/support/TemporaryRoot.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

using namespace halvern;

namespace {

// Times one synchronous submission onto a queue with nothing else pending; the counter is passed
// to DoNotOptimize after the loop so the increments are kept.
void syncOnIdleQueue(benchmark::State& state) {
    dispatch::Queue queue("bench.state");
    int counter = 0;
    for (auto _ : state) {
        queue.sync([&] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(syncOnIdleQueue);

// Each iteration queues 100 asynchronous blocks and then one empty synchronous block; items
// processed count the 100 blocks per iteration.
void asyncThenSync(benchmark::State& state) {
    dispatch::Queue queue("bench.delivery");
    int counter = 0;
    for (auto _ : state) {
        for (int index = 0; index < 100; ++index) {
            queue.async([&] { ++counter; });
        }
        queue.sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(asyncThenSync);

// One call with a single data argument of `range(0)` bytes is encoded and its body decoded; the
// frame's first four bytes are skipped before decoding.
void codeLedgerCall(benchmark::State& state) {
    const xpc::CallMessage call{1,
                                "recordLedgerEvents:withReply:",
                                {xpc::Value::data(xpc::Data(static_cast<std::size_t>(state.range(0)), '{'))}};
    for (auto _ : state) {
        auto frame = xpc::encodeFrame(call);
        auto decoded = xpc::decodeBody(std::span(*frame).subspan(4));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(codeLedgerCall)->Arg(512)->Arg(65'536);

class Echo : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    // Replies with the first argument unchanged.
    void receive(const std::string&, std::vector<xpc::Value> arguments, xpc::Reply reply) override {
        reply(arguments[0]);
    }
    bool shouldAcceptNewConnection(xpc::Listener&,
                                   const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(xpc::Interface().add("echo:withReply:", {xpc::ValueKind::data}));
        // `self` is weak so the object does not own itself; locking it hands the connection shared
        // ownership.
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }
    std::weak_ptr<Echo> self;
};

void callPerConnection(benchmark::State& state) {
    const testing::TemporaryRoot root;
    auto echo = std::make_shared<Echo>();
    // Set before the listener resumes, so `self.lock()` in the delegate has an owner to lock.
    echo->self = echo;
    auto listener = xpc::Listener::machService("group.com.tovesmark.halvern.bench");
    listener->setDelegate(echo);
    listener->resume();
    const auto payload = xpc::Value::data(xpc::Data(1024, 'x'));
    for (auto _ : state) {
        auto connection = xpc::Connection::machService("group.com.tovesmark.halvern.bench");
        connection->resume();
        std::promise<void> answered;
        connection->remoteObjectProxy([&](const xpc::ConnectionError&) { answered.set_value(); })
            .call("echo:withReply:", {payload}, [&](xpc::Value) { answered.set_value(); });
        // Blocks until the reply or the error handler fulfils the promise, so each iteration spans
        // connect, call and answer.
        answered.get_future().wait();
        connection->invalidate();
    }
    listener->invalidate();
}
// Real time is measured because the reply arrives on threads other than the benchmark's.
BENCHMARK(callPerConnection)->UseRealTime();

} // namespace
