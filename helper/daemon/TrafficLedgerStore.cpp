#include "helper/daemon/TrafficLedgerStore.h"

#include "platform/files/AtomicFileStream.h"
#include "platform/files/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace halvern {
namespace {

class FileInput final : public TrafficLedgerStore::Input {
public:
    explicit FileInput(files::RegularFile file) : file(std::move(file)) {}
    std::optional<std::size_t> read(char* into, std::size_t room) override { return file.read(into, room); }
    std::string problem() const override { return file.result().errorDescription(); }

private:
    files::RegularFile file;
};

} // namespace

TrafficLedgerStore::Opened TrafficLedgerStore::open(const std::filesystem::path& file,
                                                    std::uint64_t maximumBytes) {
    auto opened = files::RegularFile::open(file, maximumBytes, files::RegularFile::Links::refuse);
    if (!opened.isOpen()) {
        return Opened{nullptr, opened.isMissing(), opened.result().errorDescription()};
    }
    // Files an older version wrote readable by all become private.
    if (const auto narrowed = opened.restrictMode(fileMode); !narrowed) {
        return Opened{nullptr, false, narrowed.errorDescription()};
    }
    return Opened{std::make_unique<FileInput>(std::move(opened)), false, {}};
}

files::FileResult TrafficLedgerStore::replace(const std::filesystem::path& file, const Content& content) {
    files::AtomicFileStream stream(file, fileMode);
    if (!content([&](std::string_view piece) { stream.append(piece); })) {
        return files::FileResult::failure(ECANCELED, "the write of " + file.string() + " was given up");
    }
    return stream.commit();
}

files::FileResult TrafficLedgerStore::remove(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
        return files::FileResult::success();
    }
    const int error = errno;
    return files::FileResult::failure(error, "cannot remove " + file.string() + ": " + std::strerror(error));
}

TrafficLedgerStore::Whole TrafficLedgerStore::readWhole(const std::filesystem::path& file,
                                                        std::uint64_t maximumBytes) {
    auto opened = open(file, maximumBytes);
    if (!opened.input) {
        return Whole{std::nullopt, opened.missing, std::move(opened.problem)};
    }
    std::string text;
    constexpr std::size_t piece = 1 << 16;
    for (;;) {
        const auto filled = text.size();
        text.resize(filled + piece);
        const auto count = opened.input->read(text.data() + filled, piece);
        if (!count) {
            return Whole{std::nullopt, false, opened.input->problem()};
        }
        text.resize(filled + *count);
        if (*count == 0) {
            return Whole{std::move(text), false, {}};
        }
    }
}

} // namespace halvern
