#include "platform/PlatformProfile.h"

#include <QDir>

namespace {
QString xdgBase(const QProcessEnvironment& env, const char* variable, const QString& home, const char* fallback)
{
    // The XDG rules ignore a relative value.
    const QString value = env.value(QString::fromLatin1(variable));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir(home).filePath(QString::fromLatin1(fallback));
}
} // namespace

QString PlatformProfile::dataFolder(const QString& home, const QProcessEnvironment& env) const
{
    if (kind == Kind::MacOS)
        return QDir(home).filePath(QStringLiteral("Library/Application Support/Korvela"));
    return QDir(xdgBase(env, "XDG_DATA_HOME", home, ".local/share")).filePath(QStringLiteral("Korvela"));
}

QString PlatformProfile::autostartFile(const QString& home, const QProcessEnvironment& env) const
{
    if (kind == Kind::MacOS)
        return QDir(home).filePath(QStringLiteral("Library/LaunchAgents/com.korvela.server.plist"));
    return QDir(xdgBase(env, "XDG_CONFIG_HOME", home, ".config"))
        .filePath(QStringLiteral("autostart/com.korvela.server.desktop"));
}

const PlatformProfile& PlatformProfile::macOS()
{
    static const PlatformProfile profile{
        Kind::MacOS,
        {QStringLiteral("/Applications/Tailscale.app/Contents/MacOS/Tailscale"),
         QStringLiteral("/usr/local/bin/tailscale"), QStringLiteral("/opt/homebrew/bin/tailscale")},
        QStringLiteral("Показать в Finder"),
        QStringLiteral("AirDrop"),
    };
    return profile;
}

const PlatformProfile& PlatformProfile::linuxDesktop()
{
    static const PlatformProfile profile{
        Kind::Linux,
        {QStringLiteral("/usr/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale")},
        QStringLiteral("Показать в папке"),
        QStringLiteral("флешку"),
    };
    return profile;
}

const PlatformProfile& PlatformProfile::running()
{
#ifdef Q_OS_MACOS
    return macOS();
#else
    return linuxDesktop();
#endif
}
