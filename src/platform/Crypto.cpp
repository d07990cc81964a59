#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <dlfcn.h>
#include <optional>
#include <type_traits>

namespace Crypto {

namespace {
#define KORVELA_STRING(x) #x
#define KORVELA_SONAME(major) "libcrypto.so." KORVELA_STRING(major)

std::optional<Functions> load()
{
    // The major version the code was built against: its functions keep their meaning.
    void* library = dlopen(KORVELA_SONAME(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    bool complete = true;
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
        complete = complete && slot;
    };
    // No clean-up at exit: it would run while worker threads that verified a code may
    // still be alive, and their per-thread state could no longer be freed as they end.
    if (auto init = reinterpret_cast<decltype(&OPENSSL_init_crypto)>(dlsym(library, "OPENSSL_init_crypto")))
        init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    Functions f{};
    find(f.mdCtxNew, "EVP_MD_CTX_new");
    find(f.mdCtxFree, "EVP_MD_CTX_free");
    find(f.sha256, "EVP_sha256");
    find(f.digestInit, "EVP_DigestInit_ex");
    find(f.digestUpdate, "EVP_DigestUpdate");
    find(f.digestFinal, "EVP_DigestFinal_ex");
    find(f.newRawPublicKey, "EVP_PKEY_new_raw_public_key");
    find(f.pkeyFree, "EVP_PKEY_free");
    find(f.digestVerifyInit, "EVP_DigestVerifyInit");
    find(f.digestVerify, "EVP_DigestVerify");
    // Stays loaded for the life of the process.
    if (!complete)
        return std::nullopt;
    return f;
}
} // namespace

const Functions* functions()
{
    static const std::optional<Functions> loaded = load();
    return loaded ? &*loaded : nullptr;
}

} // namespace Crypto
