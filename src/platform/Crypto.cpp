#include "platform/Crypto.h"

#include <QtGlobal>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <array>
#include <dlfcn.h>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace Crypto {

namespace {
#define KORVELA_STRING(x) #x
#define KORVELA_TEXT(x) KORVELA_STRING(x)

// The major version the code was built against: its functions keep their meaning.
#ifdef Q_OS_MACOS
// The bundle carries its own copy beside Qt's frameworks (cmake/MacBundle.cmake): the
// system's libcrypto is not OpenSSL, and the loader does not look where Homebrew keeps
// one. Outside a bundle, the loader's own search.
constexpr const char* libraryNames[] = {
    "@executable_path/../Frameworks/libcrypto." KORVELA_TEXT(OPENSSL_VERSION_MAJOR) ".dylib",
    "libcrypto." KORVELA_TEXT(OPENSSL_VERSION_MAJOR) ".dylib",
};
#else
constexpr const char* libraryNames[] = {"libcrypto.so." KORVELA_TEXT(OPENSSL_VERSION_MAJOR)};
#endif

void* openLibrary()
{
    for (const char* name : libraryNames)
        if (void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return library;
    return nullptr;
}

std::optional<Functions> load()
{
    void* library = openLibrary();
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

namespace {
// ---- Base64 ------------------------------------------------------------------------

constexpr std::array<signed char, 128> base64Table = [] {
    std::array<signed char, 128> table{};
    for (auto& entry : table)
        entry = -1;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}();

} // namespace

std::optional<QByteArray> decodeBase64(QStringView text, bool urlSafe)
{
    const qsizetype padded = urlSafe ? (text.size() + 3) / 4 * 4 : text.size();
    if (padded % 4 != 0)
        return std::nullopt;
    auto at = [&](qsizetype i) -> char16_t {
        if (i >= text.size())
            return '=';
        const char16_t c = text[i].unicode();
        if (urlSafe && c == '-')
            return '+';
        if (urlSafe && c == '_')
            return '/';
        return c;
    };
    QByteArray out;
    out.reserve(padded / 4 * 3);
    for (qsizetype i = 0; i < padded; i += 4) {
        int values[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char16_t c = at(i + k);
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and only
                // followed by more padding.
                if (i + 4 != padded || k < 2)
                    return std::nullopt;
                ++pad;
                values[k] = 0;
                continue;
            }
            if (pad > 0 || c >= 128 || base64Table[c] < 0)
                return std::nullopt;
            values[k] = base64Table[c];
        }
        const unsigned bits = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12)
            | (unsigned(values[2]) << 6) | unsigned(values[3]);
        out.append(char((bits >> 16) & 0xff));
        if (pad < 2)
            out.append(char((bits >> 8) & 0xff));
        if (pad < 1)
            out.append(char(bits & 0xff));
    }
    return out;
}

// ---- Ed25519 -----------------------------------------------------------------------

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { functions()->pkeyFree(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { functions()->mdCtxFree(ctx); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The OpenSSL key objects of a key list, none for entries that are not a 32-byte key in
// strict Base64. Making them costs about a tenth of a verification, and the list hardly
// ever changes, so each thread keeps those of the last list it saw.
const std::vector<Pkey>& keyObjects(const QStringList& list)
{
    thread_local QStringList cachedList;
    thread_local std::vector<Pkey> cached;
    thread_local bool filled = false;
    if (filled && cachedList == list)
        return cached;
    cached.clear();
    for (const QString& entry : list) {
        const std::optional<QByteArray> raw = decodeBase64(entry, false);
        EVP_PKEY* key = nullptr;
        if (raw && raw->size() == 32)
            key = functions()->newRawPublicKey(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw->constData()), 32);
        cached.emplace_back(key);
    }
    cachedList = list;
    filled = true;
    return cached;
}

bool verifyUnder(EVP_PKEY* key, const QByteArray& signature, const QByteArray& message)
{
    const Functions* f = functions();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(f->mdCtxNew());
    if (!ctx || f->digestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    return f->digestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

} // namespace

bool verifyEd25519(const QByteArray& signature, const QByteArray& message, const QStringList& publicKeys)
{
    if (signature.size() != 64 || !functions())
        return false;
    const std::vector<Pkey>& keys = keyObjects(publicKeys);
    for (const Pkey& key : keys) {
        if (key && verifyUnder(key.get(), signature, message))
            return true;
    }
    return false;
}

} // namespace Crypto
