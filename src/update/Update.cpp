/*
 * Builds the update server's addresses and requests, checks the manifest's signature, tells
 * transport failures from HTTP answers, removes leftover partial downloads and reads the installed
 * version. Setup::production gathers the base address, running version, keys and platform profile.
 * Manifest and signature requests share one set of uncached, no-downgrade request settings.
 * Version reading has two layers: parsers that take bytes (receiptVersion, applicationVersion),
 * and installed* functions that run the receipt program or read the version file and pass the
 * result to those parsers.
 */
#include "update/Update.h"

#include "BuildSettings.h"
#include "platform/Crypto.h"
#include "update/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>

namespace Update {

Setup Setup::production()
{
    Setup setup;
    setup.base = baseAddress(QProcessEnvironment::systemEnvironment(), BuildSettings::releaseBuild);
    setup.runningVersion = Update::runningVersion(BuildSettings::version);
    for (const char* key : BuildSettings::updateKeys)
        setup.keys << QString::fromLatin1(key);
    setup.platform = PlatformProfile::running();
    return setup;
}

QUrl baseAddress(const QProcessEnvironment& env, bool releaseBuild)
{
    const QUrl production(QStringLiteral("https://") + QString::fromUtf8(BuildSettings::updateHost));
    const QString value = env.value(QStringLiteral("KORVELA_UPDATE_BASE"));
    // The environment override is ignored in release builds or when empty. The production address
    // always uses https and the host from the build settings.
    if (releaseBuild || value.isEmpty())
        return production;
    const QUrl url(value, QUrl::StrictMode);
    const bool local = QHostAddress(url.host()).isLoopback() || url.host() == QLatin1String("localhost");
    if (!url.isValid() || url.host().isEmpty()
        || !(url.scheme() == QLatin1String("https") || (url.scheme() == QLatin1String("http") && local)))
        return production;
    return url;
}

QUrl manifestAddress(const QUrl& base)
{
    QString text = base.toString();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QUrl(text + QStringLiteral("/server/latest.json"));
}

QString runningVersion(const char* buildVersion)
{
    const QString version = QString::fromUtf8(buildVersion ? buildVersion : "");
    // A null or empty build version counts as "0".
    return version.isEmpty() ? QStringLiteral("0") : version;
}

namespace {
QNetworkRequest uncachedRequest(const QUrl& address)
{
    QNetworkRequest request(address);
    // Each request reads the network and stores nothing in the cache, so every check sees the
    // server's current file. Redirects never go from https to http.
    request.setTransferTimeout(int(manifestTimeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return request;
}
} // namespace

QNetworkRequest manifestRequest(const QUrl& base)
{
    return uncachedRequest(manifestAddress(base));
}

QUrl signatureAddress(const QUrl& base)
{
    return QUrl(manifestAddress(base).toString() + QStringLiteral(".sig"));
}

QNetworkRequest signatureRequest(const QUrl& base)
{
    return uncachedRequest(signatureAddress(base));
}

bool signedByOneOf(const QByteArray& manifest, const QByteArray& signatureText, const QStringList& keys)
{
    // The signature text is trimmed, for example of a trailing newline, then decoded from base64.
    // Undecodable text counts as unsigned. Verification runs over the manifest's exact bytes.
    const std::optional<QByteArray> signature
        = Crypto::decodeBase64(QString::fromLatin1(signatureText.trimmed()), false);
    return signature && Crypto::verifyEd25519(*signature, manifest, keys);
}

std::optional<QUrl> packageAddress(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    // A package address needs a strict parse, a host, and the http or https scheme.
    if (!address.isValid() || address.host().isEmpty()
        || (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")))
        return std::nullopt;
    return address;
}

bool transportFailed(const QNetworkReply* reply)
{
    // False when an HTTP answer arrived, even an error status. A 404 gives ContentNotFoundError
    // with a status code, so PackageDownload reads the body and rejects it on the digest.
    switch (reply->error()) {
    case QNetworkReply::NoError:
    // The errors Qt derives from an HTTP status: the answer itself arrived.
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        // These errors count as an arrived answer only when a status code is actually present.
        return !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    default:
        return true;
    }
}

QString downloadsFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Falls back to the temporary folder when the system has no downloads location.
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

QStringList removeLeftoverParts(const QString& folder, const PlatformProfile& platform)
{
    // The package name around an empty version: the stem before it, the suffix after;
    // then the download's ".XXXXXX.part". Checked by hand: a pattern engine would stay
    // resident for the app's whole life for this one look at start.
    const QString& suffix = platform.packageSuffix;
    // For a name built as "k-" + version + ".deb", the stem is "k-".
    const QString stem = platform.packageFileName(QString()).chopped(suffix.size());
    const QLatin1String part(".part");
    constexpr qsizetype randomLength = 6;
    const auto ours = [&](const QString& name) {
        if (!name.startsWith(stem) || !name.endsWith(part))
            return false;
        const QString rest = name.mid(stem.size()).chopped(part.size()); // version, suffix, ".XXXXXX"
        // The shortest match needs one version character, the suffix, a dot and six random
        // characters.
        if (rest.size() < 1 + suffix.size() + 1 + randomLength)
            return false;
        const QString random = rest.right(randomLength);
        for (const QChar c : random)
            if (c.unicode() > 127 || !c.isLetterOrNumber())
                return false;
        const QString named = rest.chopped(randomLength);
        // "k-1.2.deb.aB3xYz.part" gives the rest "1.2.deb.aB3xYz", the random part "aB3xYz" and
        // the named part "1.2.deb."; it ends in a dot and then ".deb", so it is removed.
        return named.endsWith(QLatin1Char('.')) && named.chopped(1).endsWith(suffix);
    };
    QDir dir(folder);
    QStringList removed;
    // Hidden files are included and symbolic links are left out. Only names whose removal
    // succeeded are returned.
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::NoSort);
    for (const QString& name : names) {
        if (ours(name) && dir.remove(name))
            removed << name;
    }
    return removed;
}

std::optional<QString> receiptVersion(const PlatformProfile& platform, const QByteArray& output)
{
    if (platform.kind == PlatformProfile::Kind::MacOS)
        return propertyListText(output, QStringLiteral("pkg-version"));
    // "{status}\n{version}\n": a package being unpacked or removed is not installed yet.
    const QList<QByteArray> lines = output.split('\n');
    // The first line must be exactly "installed": "installed\n1.4.0\n" gives "1.4.0", while any
    // other status gives none.
    if (lines.size() < 2 || lines[0] != "installed" || lines[1].isEmpty())
        return std::nullopt;
    return QString::fromUtf8(lines[1]);
}

std::optional<QString> applicationVersion(const PlatformProfile& platform, const QByteArray& contents)
{
    if (platform.kind == PlatformProfile::Kind::MacOS)
        return propertyListText(contents, QStringLiteral("CFBundleShortVersionString"));
    // The version file: the version text and a line break.
    const QString version = QString::fromUtf8(contents).trimmed();
    // Whitespace is trimmed, so a file that holds only a line break gives none.
    if (version.isEmpty())
        return std::nullopt;
    return version;
}

std::optional<QString> installedReceiptVersion(const PlatformProfile& platform)
{
    QProcess query;
    query.setStandardErrorFile(QProcess::nullDevice());
    query.setStandardInputFile(QProcess::nullDevice());
    query.start(platform.receiptProgram, platform.receiptArguments);
    // Both waits have no time limit, so a receipt program that hangs blocks the caller.
    if (!query.waitForStarted(-1) || !query.waitForFinished(-1))
        return std::nullopt;
    // A crash or a nonzero exit gives none. Standard input is the null device, so the program
    // cannot wait on input.
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return std::nullopt;
    return receiptVersion(platform, query.readAllStandardOutput());
}

std::optional<QString> installedApplicationVersion(const PlatformProfile& platform)
{
    QFile file(platform.installedVersionFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Metadata files are small; a huge one is not ours.
    const QByteArray contents = file.read(1 << 20);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return applicationVersion(platform, contents);
}

} // namespace Update
