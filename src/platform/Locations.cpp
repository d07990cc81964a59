/*
 * Builds the app's fixed set of paths and addresses from a platform profile, a home folder, the
 * environment and the executable's folder, and keeps one copy for the whole process. `make` fills
 * every field, `install` replaces the stored copy and `current` hands it out, so `install` has to
 * run before anything reads `current`. The Ollama address comes from KORVELA_OLLAMA_URL when set,
 * else from OLLAMA_HOST, else the local default.
 */
#include "platform/Locations.h"

#include "BuildSettings.h"
#include "platform/Files.h"

#include <QDir>
#include <QFileInfo>

namespace {
Locations& installed()
{
    // Until `install` runs, this is a default-built Locations: empty paths and URLs, port 8000.
    static Locations locations;
    return locations;
}

// OLLAMA_HOST read as Ollama itself reads it, so the app reaches the address the
// runtime listens on: "host", "host:port", ":port", "[v6]:port" or "scheme://host[:port]";
// without a port 11434, or 80/443 when "http://"/"https://" is written out. An address
// that means "listen everywhere" (or no host) is reached on this computer.
QUrl ollamaHostFrom(QString value)
{
    value = value.trimmed();
    QString scheme = QStringLiteral("http");
    QString defaultPort = QStringLiteral("11434");
    // Only the first "://" counts; for any scheme other than http or https the default port stays
    // 11434.
    const qsizetype separator = value.indexOf(QLatin1String("://"));
    if (separator >= 0) {
        scheme = value.left(separator);
        value = value.mid(separator + 3);
        if (scheme == QLatin1String("http"))
            defaultPort = QStringLiteral("80");
        else if (scheme == QLatin1String("https"))
            defaultPort = QStringLiteral("443");
    }
    const qsizetype slash = value.indexOf(QLatin1Char('/'));
    const QString path = slash >= 0 ? value.mid(slash) : QString();
    const QString hostPort = slash >= 0 ? value.left(slash) : value;

    QString host;
    QString port;
    // Worked cases: "localhost:8080" has one colon and gives host "localhost", port "8080".
    // "[::1]:9000" has its last colon after ']' and gives "::1" and "9000". A bare "::1" has a
    // first colon that is not the last, so the whole text becomes the host.
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    const bool bracketed = hostPort.startsWith(QLatin1Char('['));
    if (bracketed && colon > hostPort.indexOf(QLatin1Char(']'))) {
        host = hostPort.mid(1, hostPort.indexOf(QLatin1Char(']')) - 1);
        port = hostPort.mid(colon + 1);
    } else if (!bracketed && colon >= 0 && colon == hostPort.indexOf(QLatin1Char(':'))) {
        host = hostPort.left(colon);
        port = hostPort.mid(colon + 1);
    } else {
        // No port: the whole text is the host (a bare IPv6 address too).
        host = hostPort;
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        port = defaultPort;
    }
    bool numeric = false;
    const int number = port.toInt(&numeric);
    if (!numeric || number < 0 || number > 65535)
        port = defaultPort;
    if (host.isEmpty() || host == QLatin1String("0.0.0.0"))
        host = QStringLiteral("127.0.0.1");
    else if (host == QLatin1String("::"))
        host = QStringLiteral("::1");

    QUrl url;
    url.setScheme(scheme);
    url.setHost(host);
    url.setPort(port.toInt());
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    url.setPath(trimmed);
    return url;
}

QUrl ollamaBaseFrom(const QProcessEnvironment& env)
{
    const QUrl standard(QStringLiteral("http://127.0.0.1:11434"));
    const QString own = env.value(QStringLiteral("KORVELA_OLLAMA_URL"));
    QUrl url;
    if (!own.isEmpty()) {
        url = QUrl(own);
        if (!url.isValid() || url.host().isEmpty())
            return standard;
        if (url.host() == QLatin1String("0.0.0.0"))
            url.setHost(QStringLiteral("127.0.0.1"));
        if (url.port() < 0)
            url.setPort(11434);
        // Any path in KORVELA_OLLAMA_URL is dropped, while a path from OLLAMA_HOST is kept.
        url.setPath(QString());
        return url;
    }
    const QString host = env.value(QStringLiteral("OLLAMA_HOST"));
    if (host.trimmed().isEmpty())
        return standard;
    url = ollamaHostFrom(host);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return standard;
    return url;
}

QString resourcesFrom(const PlatformProfile& profile, const QProcessEnvironment& env, const QString& appDir)
{
    const QString overridden = env.value(QStringLiteral("KORVELA_RESOURCES"));
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    const QString buildTree = QDir(appDir).filePath(QStringLiteral("resources"));
    // A "resources" folder beside the executable counts as the build tree only if it holds
    // "backend"; otherwise the profile's install location is used.
    if (QFileInfo(QDir(buildTree).filePath(QStringLiteral("backend"))).isDir())
        return buildTree;
    return profile.resourcesFolder(appDir);
}
} // namespace

QUrl Locations::serverEndpoint(const QString& path) const
{
    return QUrl(serverURL.toString() + QLatin1Char('/') + path);
}

void Locations::makeDataPrivate() const
{
    makeFolderPrivate(dataFolder);
    makeFolderPrivate(QFileInfo(logFile).absolutePath());
}

Locations Locations::make(const PlatformProfile& profile, const QString& home,
                          const QProcessEnvironment& env, const QString& appDir)
{
    Locations l;
    l.home = home;
    l.dataFolder = profile.dataFolder(home, env);
    const QDir data(l.dataFolder);
    l.logFile = data.filePath(QStringLiteral("logs/server.log"));
    l.secretsFile = data.filePath(QStringLiteral("secrets.env"));
    l.welcomeMark = data.filePath(QStringLiteral(".welcome-done"));

    bool ok = false;
    const int port = env.value(QStringLiteral("KORVELA_SERVER_PORT")).toInt(&ok);
    // A missing or non-numeric value, or one outside 1..65535, leaves port 8000.
    l.serverPort = ok && port > 0 && port < 65536 ? port : 8000;
    l.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(l.serverPort));
    l.ollamaBase = ollamaBaseFrom(env);
    l.ollamaURL = QUrl(l.ollamaBase.toString() + QStringLiteral("/api/tags"));

    l.supportEmail = QString::fromUtf8(BuildSettings::supportEmail);
    l.agentLabel = QStringLiteral("com.korvela.server");
    l.agentPlist = profile.autostartFile(home, env);
    l.resourcesFolder = resourcesFrom(profile, env, appDir);
    return l;
}

const Locations& Locations::current()
{
    return installed();
}

void Locations::install(const Locations& locations)
{
    // References already taken from `current` see the new values, because they refer to this same
    // stored object.
    installed() = locations;
}
