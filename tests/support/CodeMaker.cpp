/*
 * Implements CodeMaker around one OpenSSL Ed25519 key that the object owns and frees, and
 * KeyListOverride, which swaps Enroll::publicKeysOverride for a scope. A link is the Base64URL
 * segment, a dot, and the Base64URL signature of the segment's own text, so the signed bytes are
 * exactly what appears in the link. Any OpenSSL failure ends the process through fail, so no
 * method returns a partial result.
 */
#include "CodeMaker.h"

#include "BuildSettings.h"
#include "enroll/Enroll.h"

#include <QJsonDocument>

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace {
// std::abort keeps the noreturn promise even if a message handler lets qFatal return.
[[noreturn]] void fail(const char* what)
{
    qFatal("CodeMaker: %s failed", what);
    std::abort();
}
} // namespace

CodeMaker::CodeMaker()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        fail("key generation");
}

// The seed must be exactly 32 bytes, the Ed25519 private key size; the same seed always gives the
// same pair, so fixed keys can be rebuilt across runs.
CodeMaker::CodeMaker(const QByteArray& seed)
{
    if (seed.size() != 32)
        fail("seed size");
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.constData()), 32);
    if (!key)
        fail("key from seed");
}

CodeMaker::~CodeMaker()
{
    EVP_PKEY_free(key);
}

QString CodeMaker::publicKey() const
{
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32)
        fail("public key");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
}

QByteArray CodeMaker::sign(const QByteArray& message) const
{
    // Ed25519 is signed in one pass with no digest, which is why the digest arguments are null;
    // the signature is 64 bytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.constData()),
                          size_t(message.size())) != 1)
        fail("signing");
    return QByteArray(reinterpret_cast<const char*>(signature), int(size));
}

QJsonObject CodeMaker::payload()
{
    return QJsonObject{
        {QStringLiteral("v"), 1},
        {QStringLiteral("login_server"), QStringLiteral("https://") + QString::fromLatin1(BuildSettings::coordinationHost)},
        {QStringLiteral("authkey"), QString::fromLatin1(BuildSettings::preauthKeyPrefix) + QStringLiteral("0123456789abcdef")},
    };
}

// Without padding, 32 bytes give 43 characters; with padding, they give 44 ending in one '='.
QString CodeMaker::base64Url(const QByteArray& bytes, bool padded)
{
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
    if (!padded)
        options |= QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(bytes.toBase64(options));
}

QString CodeMaker::segment(const QJsonObject& payload, bool padded)
{
    return base64Url(QJsonDocument(payload).toJson(QJsonDocument::Compact), padded);
}

QString CodeMaker::link(const QString& segment, bool padded) const
{
    return QStringLiteral("korvela://enroll/") + segment + QLatin1Char('.') + base64Url(sign(segment.toUtf8()), padded);
}

QString CodeMaker::link(const QJsonObject& payload, bool padded) const
{
    return link(segment(payload, padded), padded);
}

// The earlier value is kept so nested overrides unwind in reverse order.
KeyListOverride::KeyListOverride(const std::optional<QStringList>& keys)
    : previous(Enroll::publicKeysOverride)
{
    Enroll::publicKeysOverride = keys;
}

KeyListOverride::~KeyListOverride()
{
    Enroll::publicKeysOverride = previous;
}
