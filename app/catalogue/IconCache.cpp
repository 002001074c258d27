/*
 * Stores application icons as PNG files named by the hexadecimal SHA-256 of their bytes, so
 * identical icons share one file and a name already on disk needs no rewrite. exportIcon gets a
 * PNG from the icon source, hashes it, and writes it atomically unless that name exists. A count
 * taken lazily at the first export that must write enforces the capacity, and removeUnreferenced
 * prunes with the caller's set before an export is refused. iconPath turns a stored name back into
 * a readable path.
 */
#include "app/catalogue/IconCache.h"

#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <QCryptographicHash>

#include <unistd.h>

namespace halvern {
namespace {

namespace fs = std::filesystem;

bool isIconName(const fs::path& file) { return file.extension() == ".png"; }

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const auto byte : digest) {
        // Each byte gives two digits, high nibble first: 0x3a becomes "3a".
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

fs::path IconCache::defaultFolder() {
    return paths::homeFolder() / ".local/share/Halvern/ApplicationHistoryIcons";
}

std::size_t IconCache::countIcons() const {
    std::size_t count = 0;
    std::error_code error;
    // An error ends the loop quietly, so a missing or unreadable folder counts as zero icons.
    for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
        count += isIconName(entry->path()) ? 1 : 0;
    }
    return count;
}

void IconCache::removeUnreferenced(const std::set<std::string>& referenced) {
    std::error_code error;
    std::vector<fs::path> unused;
    for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
        if (isIconName(entry->path()) && !referenced.contains(entry->path().filename().string())) {
            unused.push_back(entry->path());
        }
    }
    // Files are collected first and removed afterwards, so the folder is not changed while it is
    // being iterated.
    for (const auto& file : unused) {
        fs::remove(file, error);
    }
    // Recounted rather than reduced by the number of removals, because removal errors are ignored
    // and a failed removal leaves its file.
    iconCount = countIcons();
}

std::optional<std::string> IconCache::exportIcon(const fs::path& bundle,
                                                 const std::function<std::set<std::string>()>& referenced) {
    const auto png = icons.pngIcon(bundle, iconPixels);
    if (!png) {
        return std::nullopt;
    }
    const auto digest = QCryptographicHash::hash(*png, QCryptographicHash::Sha256);
    const auto name =
        sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(digest.constData()), std::size_t(digest.size()))) +
        ".png";
    const auto file = folder_ / name;
    std::error_code error;
    // Same bytes give the same name, so an existing file already holds this icon; nothing is
    // written and the count stays as it is.
    if (fs::exists(file, error)) {
        return name;
    }
    fs::create_directories(folder_, error);
    if (!iconCount) {
        iconCount = countIcons();
    }
    // `referenced` is called only when the folder is full, and an empty function skips pruning, so
    // the export then fails.
    if (*iconCount >= capacity && referenced) {
        removeUnreferenced(referenced());
    }
    if (*iconCount >= capacity) {
        return std::nullopt;
    }
    if (!files::writeAtomically(file, std::string_view(png->constData(), std::size_t(png->size())))) {
        return std::nullopt;
    }
    ++*iconCount;
    return name;
}

std::optional<std::string> IconCache::iconPath(const std::string& fileName) const {
    // Rejects any name that could reach outside the folder: one with a slash, "." or "..".
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == ".." ||
        !fileName.ends_with(".png")) {
        return std::nullopt;
    }
    const auto file = (folder_ / fileName).string();
    if (::access(file.c_str(), R_OK) != 0) {
        return std::nullopt;
    }
    return file;
}

} // namespace halvern
