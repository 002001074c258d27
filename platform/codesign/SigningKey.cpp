/*
 * Keeps an Ed25519 key as its 32 raw private bytes and its public bytes, and rebuilds an OpenSSL
 * key from the private bytes each time it writes a PEM file or signs. A key is either generated or
 * read from a PEM private-key file. Private bytes in temporary text, and in the object when it is
 * destroyed, are overwritten with OPENSSL_cleanse.
 */
#include "platform/codesign/SigningKey.h"

#include "platform/codesign/detail/FileDescriptor.h"
#include "platform/codesign/detail/OpenSsl.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>

namespace halvern::codesign {
namespace {

// A key file is read whole into memory, so its size is checked first against this cap.
constexpr std::uintmax_t maximumKeyFileSize = 64 * 1024;

detail::Key privateKeyOf(const std::array<std::uint8_t, 32>& bytes) {
    return detail::Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
}

// Both raw halves of an Ed25519 key.
bool rawBytes(EVP_PKEY* key, std::array<std::uint8_t, 32>& privateBytes, TrustStore::PublicKey& publicBytes) {
    // The lengths go in as buffer sizes and come back as the sizes written; both must come back as
    // exactly 32, and the key-type check rejects a PEM file that holds any non-Ed25519 key.
    std::size_t privateLength = privateBytes.size();
    std::size_t publicLength = publicBytes.size();
    return key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
           EVP_PKEY_get_raw_private_key(key, privateBytes.data(), &privateLength) == 1 &&
           EVP_PKEY_get_raw_public_key(key, publicBytes.data(), &publicLength) == 1 &&
           privateLength == privateBytes.size() && publicLength == publicBytes.size();
}

// The PEM text a writer function produces.
template <typename Write>
std::optional<std::string> pemText(Write write) {
    detail::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    // An empty memory BIO reports length zero, which counts as failure rather than yielding empty
    // text.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) {
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(length));
}

Status writeText(const std::filesystem::path& file, const std::string& text, int flags, mode_t mode) {
    // The private key passes O_EXCL, so an existing file is never overwritten; the public key
    // passes O_TRUNC and replaces it, and then fchmod also resets an existing file's mode.
    detail::FileDescriptor descriptor(::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags, mode));
    // fchmod: the umask must not widen or narrow the mode asked for.
    if (!descriptor.valid() || ::fchmod(descriptor.get(), mode) != 0) {
        return Status::writeFailed;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(descriptor.get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, so the loop cannot spin forever; short writes
        // just continue from where they stopped.
        if (count <= 0) {
            return Status::writeFailed;
        }
        written += static_cast<std::size_t>(count);
    }
    // Success only once the text is flushed to disk.
    return ::fsync(descriptor.get()) == 0 ? Status::success : Status::writeFailed;
}

} // namespace

SigningKey::~SigningKey() {
    OPENSSL_cleanse(privateBytes.data(), privateBytes.size());
}

std::optional<SigningKey> SigningKey::generate() {
    detail::KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        return std::nullopt;
    }
    detail::Key key(generated);
    SigningKey signingKey;
    if (!rawBytes(key.get(), signingKey.privateBytes, signingKey.publicBytes)) {
        return std::nullopt;
    }
    return signingKey;
}

std::optional<SigningKey> SigningKey::readPrivateKey(const std::filesystem::path& file) {
    std::error_code error;
    // file_size fails for a missing path or a folder, so neither is opened.
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maximumKeyFileSize) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    // A failed read leaves the text short or empty, and the PEM parse below then fails.
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    detail::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    detail::Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The PEM text is wiped as soon as it is parsed; the private bytes live on only in the OpenSSL
    // key and the new object.
    OPENSSL_cleanse(text.data(), text.size());
    SigningKey signingKey;
    if (!rawBytes(key.get(), signingKey.privateBytes, signingKey.publicBytes)) {
        return std::nullopt;
    }
    return signingKey;
}

Status SigningKey::writePrivateKey(const std::filesystem::path& file) const {
    const auto key = privateKeyOf(privateBytes);
    if (!key) {
        return Status::keyFailed;
    }
    auto text = pemText([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!text) {
        return Status::keyFailed;
    }
    // Mode 0600: only the owner may read the private key.
    const auto status = writeText(file, *text, O_CREAT | O_EXCL, 0600);
    OPENSSL_cleanse(text->data(), text->size());
    return status;
}

Status SigningKey::writePublicKey(const std::filesystem::path& file) const {
    const auto key = privateKeyOf(privateBytes);
    if (!key) {
        return Status::keyFailed;
    }
    const auto text = pemText([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
    if (!text) {
        return Status::keyFailed;
    }
    return writeText(file, *text, O_CREAT | O_TRUNC, 0644);
}

std::optional<std::array<std::uint8_t, 64>> SigningKey::sign(std::span<const std::uint8_t> message) const {
    const auto key = privateKeyOf(privateBytes);
    detail::DigestContext context(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest is null and the message is signed in one
    // EVP_DigestSign call.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    // The returned length must equal 64, the fixed size of an Ed25519 signature.
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        return std::nullopt;
    }
    return signature;
}

} // namespace halvern::codesign
