#include "platform/PlatformProfile.h"

#include "BuildSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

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

QString PlatformProfile::resourcesFolder(const QString& appDir) const
{
    // The bundle's Contents/MacOS holds the executable, Contents/Resources the rest.
    if (kind == Kind::MacOS)
        return QDir::cleanPath(QDir(appDir).filePath(QStringLiteral("../Resources")));
    return QDir::cleanPath(QDir(appDir).filePath(QStringLiteral("../share/korvela-server")));
}

QString PlatformProfile::autostartFile(const QString& home, const QProcessEnvironment& env) const
{
    if (kind == Kind::MacOS)
        return QDir(home).filePath(QStringLiteral("Library/LaunchAgents/com.korvela.server.plist"));
    return QDir(xdgBase(env, "XDG_CONFIG_HOME", home, ".config"))
        .filePath(QStringLiteral("autostart/com.korvela.server.desktop"));
}

QString PlatformProfile::ollamaLogPlace(const QString& dataFolder) const
{
    if (kind == Kind::MacOS)
        return QStringLiteral("Application Support → Korvela → logs → ollama.log");
    return dataFolder + QStringLiteral(" → logs → ollama.log");
}

QString PlatformProfile::packageFileName(const QString& version) const
{
    return QStringLiteral("Korvela-Server-") + version + packageSuffix;
}

namespace {
// A path as one shell word, whatever characters it holds.
QString shellQuoted(const QString& path)
{
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
} // namespace

QString PlatformProfile::relaunchScript(qint64 pid, uint uid, const QString& agentLabel) const
{
    const QString wait = QStringLiteral("while kill -0 %1 2>/dev/null; do /bin/sleep 1; done").arg(pid);
    if (kind == Kind::MacOS) {
        const QString agent = QStringLiteral("gui/%1/%2").arg(uid).arg(agentLabel);
        const QString open = QStringLiteral("/usr/bin/open -a \"%1\"").arg(installedApplication);
        return QStringList{
            wait,
            QStringLiteral("if /bin/launchctl print %1 >/dev/null 2>&1; then").arg(agent),
            QStringLiteral("  /bin/launchctl kickstart -k %1     || %2").arg(agent, open),
            QStringLiteral("else"),
            QStringLiteral("  ") + open,
            QStringLiteral("fi"),
        }.join(QLatin1Char('\n'));
    }
    // No login agent to restart here: once the old process is gone, the installed
    // program takes its place, in the session the script was started in.
    return wait + QLatin1Char('\n')
        + QStringLiteral("exec %1 </dev/null >/dev/null 2>&1").arg(shellQuoted(installedApplication));
}

DesktopCall PlatformProfile::revealCall(const QString& path) const
{
    // Absolute, so that the path can never be read as an option.
    const QString file = QFileInfo(path).absoluteFilePath();
    if (!revealProgram.isEmpty())
        return ProgramCall{revealProgram, revealArguments + QStringList{file}};
    return BusCall{QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                   QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"),
                   // The items as URIs, percent-encoded, and no startup id.
                   {QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)}, QString()}};
}

DesktopCall PlatformProfile::noticeCall(const QString& title, const QString& text) const
{
    if (notices == Notices::TrayMessage)
        return TrayMessage{title, text};
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
    // a new notice, shown as long as the server likes.
    return BusCall{QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"),
                   {QStringLiteral("Korvela Server"), uint(0), QStringLiteral("korvela-server"), title, text,
                    QStringList(), QVariantMap(), int(-1)}};
}

const PlatformProfile& PlatformProfile::macOS()
{
    static const PlatformProfile profile{
        Kind::MacOS,
        {QStringLiteral("/Applications/Tailscale.app/Contents/MacOS/Tailscale"),
         QStringLiteral("/usr/local/bin/tailscale"), QStringLiteral("/opt/homebrew/bin/tailscale")},
        QStringLiteral("Показать в Finder"),
        QStringLiteral(".pkg"),
        QStringLiteral("/usr/sbin/pkgutil"),
        {QStringLiteral("--pkg-info-plist"), QStringLiteral("com.korvela.server")},
        QStringLiteral("/Applications/Korvela Server.app"),
        QStringLiteral("/Applications/Korvela Server.app/Contents/Info.plist"),
        QStringLiteral("/bin/sh"),
        QStringLiteral("папки «Программы»"),
        QStringLiteral("AirDrop"),
        QString::fromUtf8(BuildSettings::tailscaleDownloadMac),
        {QStringLiteral("qwen3.5:9b-mlx"), QStringLiteral("qwen3.5:35b-mlx"), QStringLiteral("qwen3-embedding:8b")},
        // No freedesktop services here: the Finder selects the file ("open -R"), and the
        // status item's message becomes a notice in the Notification Center.
        QStringLiteral("/usr/bin/open"),
        {QStringLiteral("-R")},
        Notices::TrayMessage,
    };
    return profile;
}

const PlatformProfile& PlatformProfile::linuxDesktop()
{
    static const PlatformProfile profile{
        Kind::Linux,
        {QStringLiteral("/usr/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale")},
        QStringLiteral("Показать в папке"),
        QStringLiteral(".deb"),
        // The package database's record of our own package (cmake/Packaging.cmake):
        // only a completely installed package counts.
        QStringLiteral("/usr/bin/dpkg-query"),
        {QStringLiteral("--show"), QStringLiteral("--showformat=${db:Status-Status}\\n${Version}\\n"),
         QStringLiteral("korvela-server")},
        QStringLiteral("/usr/bin/korvela-server"),
        QStringLiteral("/usr/bin/korvela-server.version"),
        QStringLiteral("/bin/sh"),
        QStringLiteral("меню приложений"),
        QStringLiteral("флешку"),
        QString::fromUtf8(BuildSettings::tailscaleDownloadLinux),
        // The MLX builds run only on Apple's chips; these are the same models for
        // Ollama's own runtime.
        {QStringLiteral("qwen3.5:9b"), QStringLiteral("qwen3.5:35b"), QStringLiteral("qwen3-embedding:8b")},
        // Whichever file manager the desktop runs answers on the session bus.
        QString(),
        {},
        Notices::NotificationService,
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
