// A library the tests load into programs with LD_PRELOAD: as foreign code in a signed program, and to learn
// whether a program makes itself non-dumpable. When HALVERN_TEST_DUMPABLE_REPORT names a file, it writes
// "dumpable 0" there as soon as the program has made itself non-dumpable, or at the latest at exit the
// program's state then ("dumpable 1" when it never did).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/prctl.h>
#include <thread>

namespace {

// The report is written whole once: a program that ends while the watcher writes waits for it at exit.
std::mutex reportMutex;
std::atomic<bool> reported{false}; // set behind reportMutex

void report(int dumpable) {
    const char* file = std::getenv("HALVERN_TEST_DUMPABLE_REPORT");
    std::lock_guard lock(reportMutex);
    if (file == nullptr || reported.exchange(true)) {
        return;
    }
    if (std::FILE* stream = std::fopen(file, "w")) {
        std::fprintf(stream, "dumpable %d\n", dumpable);
        std::fclose(stream);
    }
}

__attribute__((constructor)) void watchDumpability() {
    if (std::getenv("HALVERN_TEST_DUMPABLE_REPORT") == nullptr) {
        return;
    }
    std::thread([] {
        while (!reported.load()) {
            if (::prctl(PR_GET_DUMPABLE) == 0) {
                report(0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).detach();
}

__attribute__((destructor)) void reportAtExit() {
    report(::prctl(PR_GET_DUMPABLE));
}

} // namespace
