#pragma once

#include <QByteArray>
#include <QStringList>
#include <QStringView>

#include <openssl/evp.h>

#include <optional>

// OpenSSL's libcrypto, loaded the first time a signature is verified or a package hashed.
// Most runs do neither, and a loaded libcrypto alone keeps more than a megabyte resident.
// The types come from the headers; the functions are the ones of the loaded library.
namespace Crypto {

struct Functions {
    decltype(&::EVP_MD_CTX_new) mdCtxNew;
    decltype(&::EVP_MD_CTX_free) mdCtxFree;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_DigestInit_ex) digestInit;
    decltype(&::EVP_DigestUpdate) digestUpdate;
    decltype(&::EVP_DigestFinal_ex) digestFinal;
    decltype(&::EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&::EVP_PKEY_free) pkeyFree;
    decltype(&::EVP_DigestVerifyInit) digestVerifyInit;
    decltype(&::EVP_DigestVerify) digestVerify;
};

// The library's functions, none when it cannot be loaded (then nothing verifies and no
// digest matches). Loaded once; safe from any thread.
const Functions* functions();

// Standard Base64, strictly: a multiple of four characters from the alphabet, "=" only
// as the last one or two. With `urlSafe`, "-" and "_" stand for "+" and "/" and the
// missing "=" are added first. The form keys and signatures travel in.
std::optional<QByteArray> decodeBase64(QStringView text, bool urlSafe);

// True when one key of `publicKeys` (each the standard Base64 of a raw 32-byte Ed25519
// public key; other entries are skipped) accepts the 64-byte `signature` over `message`.
// False when libcrypto cannot be loaded.
bool verifyEd25519(const QByteArray& signature, const QByteArray& message, const QStringList& publicKeys);

} // namespace Crypto
