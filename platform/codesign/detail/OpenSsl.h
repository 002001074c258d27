/*
 * Defines unique_ptr aliases for OpenSSL objects, each freed by its matching OpenSSL free function
 * when the owning pointer goes out of scope.
 */
#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>

namespace halvern::codesign::detail {

// unique_ptr calls a deleter only when it holds a non-null pointer, so these deleters never
// receive null.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

} // namespace halvern::codesign::detail
