#include "platform/codesign/detail/DynamicLoaders.h"

#include "platform/files/FileIdentity.h"

#include "platform/codesign/detail/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace halvern::codesign::detail {
namespace {

namespace fs = std::filesystem;

// Programs every system has, whose interpreter is the system's own loader (this program's first: whatever
// layout the system has, it runs on it).
constexpr std::array systemPrograms = {"/proc/self/exe", "/bin/sh", "/usr/bin/env"};

// Where loaders lie: the library folders, and their folders of one ABI each ("x86_64-linux-gnu").
constexpr std::array libraryFolders = {"/lib", "/lib64", "/lib32", "/libx32", "/usr/lib", "/usr/lib64", "/usr/lib32",
                                       "/usr/libx32"};

constexpr std::size_t longestInterpreter = 4096;
constexpr std::uint16_t mostProgramHeaders = 256;

template <typename Header, typename ProgramHeader>
std::optional<fs::path> interpreterIn(int file) {
    Header header{};
    if (::pread(file, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum > mostProgramHeaders) {
        return std::nullopt;
    }
    for (std::uint16_t index = 0; index < header.e_phnum; ++index) {
        ProgramHeader program{};
        const auto at = static_cast<off_t>(header.e_phoff + index * sizeof program);
        if (::pread(file, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program)) {
            return std::nullopt;
        }
        if (program.p_type != PT_INTERP) {
            continue;
        }
        if (program.p_filesz == 0 || program.p_filesz > longestInterpreter) {
            return std::nullopt;
        }
        std::string text(program.p_filesz, '\0');
        if (::pread(file, text.data(), text.size(), static_cast<off_t>(program.p_offset)) !=
            static_cast<ssize_t>(text.size())) {
            return std::nullopt;
        }
        text.resize(std::strlen(text.c_str()));
        return text.empty() ? std::nullopt : std::optional<fs::path>(text);
    }
    return std::nullopt;
}

bool isElf(const fs::path& file) {
    const FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char magic[SELFMAG];
    return opened.valid() && ::pread(opened.get(), magic, SELFMAG, 0) == SELFMAG &&
           std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The names glibc, musl and uClibc give their loaders: ld-linux-x86-64.so.2, ld64.so.2, ld.so.1, ld-musl-x86_64.so.1.
bool hasLoaderName(std::string_view name) {
    return (name.starts_with("ld-") || name.starts_with("ld64.") || name.starts_with("ld.")) &&
           name.find(".so") != std::string_view::npos;
}

void addLoadersIn(const fs::path& folder, std::vector<fs::path>& loaders, bool descend) {
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        const auto name = entries->path().filename().string();
        if (descend && name.find("-linux") != std::string::npos && entries->is_directory(error)) {
            addLoadersIn(entries->path(), loaders, false);
        } else if (hasLoaderName(name) && entries->is_regular_file(error) && isElf(entries->path())) {
            loaders.push_back(entries->path());
        }
    }
}

// The loaders: every name each goes by (as found, and with links resolved) and the files themselves (the resolved
// names, each once). Found once: where loaders lie is the system's layout, which does not change while it runs;
// the files there do, and are looked at each time. Never destroyed: threads may still ask while the program ends.
struct Loaders {
    std::vector<std::string> names;
    std::vector<fs::path> files;
};

const Loaders& loaders() {
    static const auto* const found = new Loaders([] {
        std::vector<fs::path> paths;
        for (const auto* program : systemPrograms) {
            if (auto interpreter = interpreterOf(program)) {
                paths.push_back(std::move(*interpreter));
            }
        }
        for (const auto* folder : libraryFolders) {
            addLoadersIn(folder, paths, true);
        }
        Loaders each;
        const auto add = [](auto& list, const fs::path& path) {
            if (std::find(list.begin(), list.end(), path) == list.end()) {
                list.push_back(path);
            }
        };
        for (const auto& path : paths) {
            std::error_code error;
            const auto resolved = fs::canonical(path, error);
            add(each.names, path);
            add(each.names, error ? path : resolved);
            add(each.files, error ? path : resolved);
        }
        return each;
    }());
    return *found;
}

} // namespace

std::optional<fs::path> interpreterOf(const fs::path& program) {
    const FileDescriptor file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    unsigned char identification[EI_NIDENT];
    if (!file.valid() || ::pread(file.get(), identification, sizeof identification, 0) != EI_NIDENT ||
        std::memcmp(identification, ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    // Only this machine's byte order: a program of another cannot run here without an emulator.
    const unsigned char nativeOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (identification[EI_DATA] != nativeOrder) {
        return std::nullopt;
    }
    switch (identification[EI_CLASS]) {
    case ELFCLASS64:
        return interpreterIn<Elf64_Ehdr, Elf64_Phdr>(file.get());
    case ELFCLASS32:
        return interpreterIn<Elf32_Ehdr, Elf32_Phdr>(file.get());
    default:
        return std::nullopt;
    }
}

bool isDynamicLoader(const struct stat& file, const std::optional<fs::path>& localPath) {
    const auto& known = loaders();
    // A file that a path here names is a loader when that path is a loader's: another name of a loader's file
    // (a link to it in a user's own folder) is a program there, as a copy would be.
    if (localPath) {
        return std::find(known.names.begin(), known.names.end(), localPath->native()) != known.names.end();
    }
    for (const auto& loader : known.files) {
        struct stat status {};
        if (::stat(loader.c_str(), &status) == 0 && files::identityOf(status) == files::identityOf(file)) {
            return true;
        }
    }
    return false;
}

} // namespace halvern::codesign::detail
