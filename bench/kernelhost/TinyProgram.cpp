/*
 * Builds a static x86-64 ELF executable byte by byte: a 64-byte file header, then one 56-byte
 * program header that maps the whole file at 0x400000, then the code, whose first byte is the
 * entry point. The file is then written out and made executable.
 */
#include "bench/kernelhost/TinyProgram.h"

#include <fstream>
#include <initializer_list>

namespace halvern::testing {

void writeTinyProgram(const std::filesystem::path& path, const std::vector<std::uint8_t>& code) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t base = 0x400000;
    constexpr std::uint64_t headers = 64 + 56;
    const std::uint64_t size = headers + code.size();
    std::vector<std::uint8_t> file;
    // Little-endian, low byte first: put(0x3e, 2) appends 3e 00.
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int index = 0; index < bytes; ++index) {
            file.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
        }
    };
    for (const std::uint8_t byte : std::initializer_list<std::uint8_t>{0x7f, 'E', 'L', 'F', 2, 1, 1, 0}) {
        file.push_back(byte);
    }
    put(0, 8);                                                   // the rest of the identification
    put(2, 2), put(0x3e, 2), put(1, 4);                          // an executable, x86-64, version 1
    put(base + headers, 8), put(64, 8), put(0, 8);               // entry, program headers, no sections
    put(0, 4), put(64, 2), put(56, 2), put(1, 2);                // flags, header sizes, one program header
    // The section header size, count and name index are zero, as there are no sections.
    put(0, 2), put(0, 2), put(0, 2);
    // The segment starts at file offset 0, so the headers are mapped too and the entry at base +
    // 120 lies inside it.
    put(1, 4), put(5, 4), put(0, 8), put(base, 8), put(base, 8); // loaded, readable and executable, at `base`
    put(size, 8), put(size, 8), put(0x1000, 8);
    file.insert(file.end(), code.begin(), code.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

} // namespace halvern::testing
