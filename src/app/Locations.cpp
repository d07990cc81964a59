#include "app/Locations.h"

#include "BuildSettings.h"

#include <QDir>
#include <QFileInfo>

namespace {
Locations& installed()
{
    static Locations locations;
    return locations;
}

QUrl ollamaBaseFrom(const QProcessEnvironment& env)
{
    QString value = env.value(QStringLiteral("KORVELA_OLLAMA_URL"));
    if (value.isEmpty()) {
        // Ollama's own convention: host[:port], with or without a scheme.
        value = env.value(QStringLiteral("OLLAMA_HOST"));
        if (!value.isEmpty() && !value.contains(QLatin1String("://")))
            value.prepend(QLatin1String("http://"));
    }
    QUrl url(value);
    if (value.isEmpty() || !url.isValid() || url.host().isEmpty())
        return QUrl(QStringLiteral("http://127.0.0.1:11434"));
    if (url.host() == QLatin1String("0.0.0.0"))
        url.setHost(QStringLiteral("127.0.0.1"));
    if (url.port() < 0)
        url.setPort(11434);
    url.setPath(QString());
    return url;
}

QString resourcesFrom(const QProcessEnvironment& env, const QString& appDir)
{
    const QString overridden = env.value(QStringLiteral("KORVELA_RESOURCES"));
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    const QString buildTree = QDir(appDir).filePath(QStringLiteral("resources"));
    if (QFileInfo(QDir(buildTree).filePath(QStringLiteral("backend"))).isDir())
        return buildTree;
    return QDir::cleanPath(QDir(appDir).filePath(QStringLiteral("../share/korvela-server")));
}
} // namespace

QUrl Locations::serverEndpoint(const QString& path) const
{
    return QUrl(serverURL.toString() + QLatin1Char('/') + path);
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
    l.serverPort = ok && port > 0 && port < 65536 ? port : 8000;
    l.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(l.serverPort));
    l.ollamaBase = ollamaBaseFrom(env);
    l.ollamaURL = QUrl(l.ollamaBase.toString() + QStringLiteral("/api/tags"));

    l.supportEmail = QString::fromUtf8(BuildSettings::supportEmail);
    l.agentLabel = QStringLiteral("com.korvela.server");
    l.agentPlist = profile.autostartFile(home, env);
    l.resourcesFolder = resourcesFrom(env, appDir);
    return l;
}

const Locations& Locations::current()
{
    return installed();
}

void Locations::install(const Locations& locations)
{
    installed() = locations;
}
