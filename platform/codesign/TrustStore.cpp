#include "platform/codesign/TrustStore.h"

#include "platform/codesign/detail/OpenSsl.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <tuple>

namespace halvern::codesign {

struct TrustStore::Keys {
    std::vector<PublicKey> platform;
    std::map<std::string, std::vector<PublicKey>, std::less<>> developer; // by team

    // Signatures already verified (by the SHA-256 of team, message and signature) with their anchor.
    mutable std::mutex lock;
    mutable std::map<std::array<std::uint8_t, 32>, Anchor> verified; // guarded by lock
};

namespace {

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t maximumKeyFileSize = 64 * 1024;
constexpr std::size_t verifiedCapacity = 1024;
constexpr std::size_t storesCapacity = 16;

// A key file as read: its path and contents. The contents, not times, decide whether the keys
// must be read again, but for files whose status (below) is as it was and settled.
using KeyFile = std::pair<std::string, std::string>;

// The status of a key file that changes when it is replaced or written: its path, device, inode, size, and
// modification and change times.
using KeyFileStamp =
    std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// The key files directly in `folder`, sorted.
std::vector<std::filesystem::path> keyPaths(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> paths;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".pub") {
            paths.push_back(entry->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The stamps of the files, and whether each last changed long enough ago that any later change gets another
// change time: times are kept in coarse ticks, and a file rewritten in place within the tick of its last
// change would otherwise look unchanged.
std::pair<std::vector<KeyFileStamp>, bool> stampsOf(const std::vector<std::filesystem::path>& paths) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::vector<KeyFileStamp> stamps;
    bool settled = true;
    for (const auto& path : paths) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            stamps.emplace_back(path.string(), 0, 0, -1, 0, 0, 0, 0);
            continue;
        }
        stamps.emplace_back(path.string(), status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                            status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
        settled = settled && status.st_ctim.tv_sec < now.tv_sec - 1;
    }
    return {std::move(stamps), settled};
}

std::vector<KeyFile> keyFiles(const std::vector<std::filesystem::path>& paths) {
    std::vector<KeyFile> files;
    for (const auto& path : paths) {
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(path, sizeError);
        if (sizeError || size > maximumKeyFileSize) {
            continue;
        }
        std::ifstream stream(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        if (!stream.bad()) {
            files.emplace_back(path.string(), std::move(text));
        }
    }
    return files;
}

std::optional<TrustStore::PublicKey> parsePublicKey(const std::string& text) {
    detail::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return std::nullopt;
    }
    detail::Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return std::nullopt;
    }
    TrustStore::PublicKey bytes{};
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &length) != 1 || length != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

// The key files of every team folder under `developer/`, each path naming its team's folder.
std::vector<std::filesystem::path> teamKeyPaths(const std::filesystem::path& developer) {
    std::error_code error;
    std::vector<std::filesystem::path> teams;
    for (std::filesystem::directory_iterator entry(developer, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code typeError;
        if (entry->is_directory(typeError)) {
            teams.push_back(entry->path());
        }
    }
    std::sort(teams.begin(), teams.end());
    std::vector<std::filesystem::path> paths;
    for (const auto& team : teams) {
        auto found = keyPaths(team);
        paths.insert(paths.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return paths;
}

std::vector<TrustStore::PublicKey> keysOf(const std::vector<KeyFile>& files) {
    std::vector<TrustStore::PublicKey> keys;
    for (const auto& file : files) {
        if (auto key = parsePublicKey(file.second)) {
            keys.push_back(*key);
        }
    }
    return keys;
}

struct LoadedStore {
    std::vector<KeyFileStamp> stamps; // of the platform key files, then the developer ones
    bool settled = false;
    std::vector<KeyFile> platformFiles;
    std::vector<KeyFile> developerFiles;
    std::shared_ptr<const TrustStore::Keys> keys;
};

std::mutex storesLock;
std::map<std::string, LoadedStore> stores; // guarded by storesLock, by trust folder

// What a verification is remembered by: the SHA-256 of the team (with whether there is one), the message
// and the signature, each part preceded by its length so that no two different triples run together.
std::optional<std::array<std::uint8_t, 32>> verificationKey(const std::optional<std::string>& team,
                                                            std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> signature) {
    detail::DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    const auto add = [&](const void* bytes, std::uint64_t size) {
        return EVP_DigestUpdate(context.get(), &size, sizeof size) == 1 &&
               EVP_DigestUpdate(context.get(), bytes, size) == 1;
    };
    const std::uint8_t hasTeam = team ? 1 : 0;
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (!add(&hasTeam, 1) || !add(team ? team->data() : "", team ? team->size() : 0) ||
        !add(message.data(), message.size()) || !add(signature.data(), signature.size()) ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

} // namespace

TrustStore TrustStore::load() {
    return load(paths::trustFolder());
}

TrustStore TrustStore::load(const std::filesystem::path& folder) {
    const auto platformPaths = keyPaths(folder / "platform");
    const auto developerPaths = teamKeyPaths(folder / "developer");
    auto allPaths = platformPaths;
    allPaths.insert(allPaths.end(), developerPaths.begin(), developerPaths.end());
    auto [stamps, settled] = stampsOf(allPaths);
    {
        const std::lock_guard guard(storesLock);
        const auto found = stores.find(folder.string());
        if (found != stores.end() && found->second.settled && found->second.stamps == stamps) {
            return TrustStore(found->second.keys);
        }
    }
    auto platformFiles = keyFiles(platformPaths);
    auto developerFiles = keyFiles(developerPaths);
    {
        const std::lock_guard guard(storesLock);
        const auto found = stores.find(folder.string());
        if (found != stores.end() && found->second.platformFiles == platformFiles &&
            found->second.developerFiles == developerFiles) {
            found->second.stamps = std::move(stamps);
            found->second.settled = settled;
            return TrustStore(found->second.keys);
        }
    }
    auto keys = std::make_shared<Keys>();
    keys->platform = keysOf(platformFiles);
    for (const auto& file : developerFiles) {
        if (auto key = parsePublicKey(file.second)) {
            const auto team = std::filesystem::path(file.first).parent_path().filename().string();
            keys->developer[team].push_back(*key);
        }
    }
    const std::shared_ptr<const Keys> shared = std::move(keys);
    const std::lock_guard guard(storesLock);
    if (stores.size() >= storesCapacity) {
        stores.clear();
    }
    stores.insert_or_assign(folder.string(), LoadedStore{std::move(stamps), settled, std::move(platformFiles),
                                                         std::move(developerFiles), shared});
    return TrustStore(shared);
}

const std::vector<TrustStore::PublicKey>& TrustStore::platformKeys() const {
    return keys->platform;
}

const std::vector<TrustStore::PublicKey>& TrustStore::developerKeys(const std::string& team) const {
    static const std::vector<PublicKey> none;
    const auto found = keys->developer.find(team);
    return found == keys->developer.end() ? none : found->second;
}

Anchor TrustStore::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                          const std::optional<std::string>& team) const {
    const auto remembered = verificationKey(team, message, signature);
    if (remembered) {
        const std::lock_guard guard(keys->lock);
        if (const auto found = keys->verified.find(*remembered); found != keys->verified.end()) {
            return found->second;
        }
    }
    auto anchor = Anchor::none;
    for (const auto& key : keys->platform) {
        if (verifySignature(key, message, signature)) {
            anchor = Anchor::platform;
            break;
        }
    }
    // A developer signature without a team is not valid: no developer key is bound to it.
    if (anchor == Anchor::none && team) {
        for (const auto& key : developerKeys(*team)) {
            if (verifySignature(key, message, signature)) {
                anchor = Anchor::developer;
                break;
            }
        }
    }
    if (remembered) {
        const std::lock_guard guard(keys->lock);
        if (keys->verified.size() >= verifiedCapacity) {
            keys->verified.clear();
        }
        keys->verified.emplace(*remembered, anchor);
    }
    return anchor;
}

bool verifySignature(const TrustStore::PublicKey& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
    detail::Key publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    detail::DigestContext context(EVP_MD_CTX_new());
    if (!publicKey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<TrustStore::PublicKey> readPublicKey(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maximumKeyFileSize) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        return std::nullopt;
    }
    return parsePublicKey(text);
}

} // namespace halvern::codesign
