/*
 * Adds every byte that `replace` and `append` pass to the file system into `bytes`, then delegates
 * to the plain store. `replace` wraps the output callback, so streamed pieces are counted as they
 * go out.
 */
#pragma once

#include "helper/daemon/TrafficLedgerStore.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halvern::testing {

// The file system, counting the bytes written to the helper's files.
class CountingStore : public TrafficLedgerStore {
public:
    files::FileResult replace(const std::filesystem::path& file, const Content& content) override {
        return TrafficLedgerStore::replace(file, [&](const Output& output) {
            return content([&](std::string_view piece) {
                bytes += piece.size();
                output(piece);
            });
        });
    }
    files::FileResult append(const std::filesystem::path& file, std::string_view text) override {
        bytes += text.size();
        return TrafficLedgerStore::append(file, text);
    }

    // Atomic, so a test can read and reset it while writes may run on another thread.
    std::atomic<std::uint64_t> bytes{0};
};

} // namespace halvern::testing
