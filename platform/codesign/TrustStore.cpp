#include "platform/codesign/TrustStore.h"

#include "platform/codesign/detail/OpenSsl.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <openssl/pem.h>
#include <string>

namespace halvern::codesign {
namespace {

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t maximumKeyFileSize = 64 * 1024;

std::vector<TrustStore::PublicKey> keysIn(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".pub" && entry->is_regular_file(error)) {
            files.push_back(entry->path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<TrustStore::PublicKey> keys;
    for (const auto& file : files) {
        if (auto key = readPublicKey(file)) {
            keys.push_back(*key);
        }
    }
    return keys;
}

} // namespace

TrustStore TrustStore::load() {
    return load(paths::trustFolder());
}

TrustStore TrustStore::load(const std::filesystem::path& folder) {
    TrustStore store;
    store.platform = keysIn(folder / "platform");
    store.developer = keysIn(folder / "developer");
    return store;
}

Anchor TrustStore::verify(std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature) const {
    for (const auto& key : platform) {
        if (verifySignature(key, message, signature)) {
            return Anchor::platform;
        }
    }
    for (const auto& key : developer) {
        if (verifySignature(key, message, signature)) {
            return Anchor::developer;
        }
    }
    return Anchor::none;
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
    if (!stream.good() && !stream.eof()) {
        return std::nullopt;
    }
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

} // namespace halvern::codesign
