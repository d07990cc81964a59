#pragma once

#include "platform/PlatformProfile.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <optional>

class QNetworkReply;

namespace Update {

inline constexpr std::chrono::milliseconds manifestTimeout{20000};
inline constexpr std::chrono::milliseconds watchInterval{2000};
inline constexpr std::chrono::seconds watchDuration{1800};

// Where updates come from and how an installed one is recognised and started. The
// production values come from the build and the platform profile; tests point them at
// doubles.
struct Setup {
    QUrl base;                          // https://{update host}
    QString runningVersion;             // this build's own version
    QStringList keys;                   // release keys; none: the manifest is taken unsigned
    PlatformProfile platform;           // package name, installed-version probes, restart
    std::chrono::milliseconds tick = watchInterval;

    static Setup production();
};

// The update server's base address. Production builds always use the HTTPS host fixed
// at build time; other builds honour KORVELA_UPDATE_BASE when it is an HTTPS address or
// a plain HTTP one on this computer (a local manifest server during development).
QUrl baseAddress(const QProcessEnvironment& env, bool releaseBuild);
QUrl manifestAddress(const QUrl& base);

// The build's version text; "0" when the build carries none.
QString runningVersion(const char* buildVersion);

// The manifest request: never answered from a cache, redirects followed but never from
// HTTPS to plain HTTP.
QNetworkRequest manifestRequest(const QUrl& base);
// The manifest's detached signature, "latest.json.sig" beside it, asked the same way.
QUrl signatureAddress(const QUrl& base);
QNetworkRequest signatureRequest(const QUrl& base);
// True when one of `keys` (Base64 of raw Ed25519 public keys) signed the exact bytes of
// `manifest`; `signatureText` is the signature file: the Base64 of the 64-byte
// signature, with any whitespace around it.
bool signedByOneOf(const QByteArray& manifest, const QByteArray& signatureText, const QStringList& keys);
// The package's address when the manifest's "url" is a usable HTTP(S) address.
std::optional<QUrl> packageAddress(const QString& url);

// True when the reply ended without a complete HTTP answer (refused, cut, timed out,
// TLS failure). An HTTP error status with its body is an answer, not a failure.
bool transportFailed(const QNetworkReply* reply);

// The user's Downloads folder (XDG's download directory on Linux), else the temporary
// folder.
QString downloadsFolder();
// Removes from `folder` the temporary files our package downloads leave when the app
// dies mid-download ("Korvela-Server-{version}{suffix}.XXXXXX.part"); nothing else.
// Gives the names removed.
QStringList removeLeftoverParts(const QString& folder, const PlatformProfile& platform);

// The version the package database / installer receipt records for our package.
std::optional<QString> receiptVersion(const PlatformProfile& platform, const QByteArray& output);
// The version the installed app's metadata file states.
std::optional<QString> applicationVersion(const PlatformProfile& platform, const QByteArray& contents);

// The two probes run against the system (blocking; for a background thread).
std::optional<QString> installedReceiptVersion(const PlatformProfile& platform);
std::optional<QString> installedApplicationVersion(const PlatformProfile& platform);

} // namespace Update
