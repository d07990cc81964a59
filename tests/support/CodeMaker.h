#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// Makes real enrollment codes for tests, fuzzers and benchmarks: an Ed25519 key pair made
// with OpenSSL, payload segments signed with it, and "korvela://enroll/…" links.
class CodeMaker {
public:
    CodeMaker();                                 // a fresh key pair
    explicit CodeMaker(const QByteArray& seed);  // the pair of a fixed 32-byte seed
    ~CodeMaker();
    CodeMaker(const CodeMaker&) = delete;
    CodeMaker& operator=(const CodeMaker&) = delete;

    QString publicKey() const;                   // standard Base64 of the raw 32 bytes
    QByteArray sign(const QByteArray& message) const;

    // A payload the built-in settings accept: v 1, the allowed host, the key prefix.
    static QJsonObject payload();
    static QString base64Url(const QByteArray& bytes, bool padded = false);
    // Base64URL of the compact JSON.
    static QString segment(const QJsonObject& payload, bool padded = false);

    // "korvela://enroll/{segment}.{signature of segment}".
    QString link(const QString& segment, bool padded = false) const;
    QString link(const QJsonObject& payload, bool padded = false) const;

private:
    EVP_PKEY* key = nullptr;
};

// Puts a key list in Enroll::publicKeysOverride for its lifetime.
class KeyListOverride {
public:
    explicit KeyListOverride(const std::optional<QStringList>& keys);
    ~KeyListOverride();
    KeyListOverride(const KeyListOverride&) = delete;
    KeyListOverride& operator=(const KeyListOverride&) = delete;

private:
    std::optional<QStringList> previous;
};
