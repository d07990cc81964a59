#include "app/Autostart.h"

#include "platform/Locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace {
Autostart::Launcher& launcher()
{
    static Autostart::Launcher start = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardErrorFile(QProcess::nullDevice());
        process.startDetached();
    };
    return start;
}

QByteArray xmlEscaped(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

QByteArray launchAgent(const QString& executable, const QString& label)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>KeepAlive</key>\n"
           "\t<dict>\n"
           "\t\t<key>SuccessfulExit</key>\n"
           "\t\t<false/>\n"
           "\t</dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>" + xmlEscaped(label) + "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" + xmlEscaped(executable) + "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "</dict>\n"
           "</plist>\n";
}

// One argument of an Exec line: quoted, with the characters the Desktop Entry rules
// reserve inside quotes escaped, then the value-level escape of the backslash.
QString execArgument(const QString& argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    // A percent sign starts a field code the launcher replaces; "%%" is a plain one.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return quoted;
}

QByteArray desktopEntry(const QString& executable, int pauseSeconds)
{
    // The shell gets the program as $0, so the path never becomes part of the script.
    // It starts the app again after a non-zero exit (a crash, a kill), never after a
    // normal quit, and not at all once the program is gone. Each failure in a row waits
    // longer; a few of them in a short time and it gives up, so a broken install does not
    // spin for the whole session.
    const QString script = QStringLiteral(
        "n=0; while [ -x \"$0\" ]; do s=$(date +%s); \"$0\" && exit 0; "
        "[ $(($(date +%s) - s)) -ge %1 ] && n=0; n=$((n + 1)); [ \"$n\" -ge %2 ] && exit 1; "
        "sleep $((n * %3)); done")
        .arg(Autostart::stableRunSeconds).arg(Autostart::restartAttempts).arg(pauseSeconds);
    const QString exec = QStringLiteral("sh -c ") + execArgument(script) + QLatin1Char(' ') + execArgument(executable);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvela Server\n"
           "Comment=Почтовый помощник на этом компьютере\n"
           "Exec=" + exec.toUtf8() + "\n"
           "Icon=korvela-server\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}
} // namespace

namespace Autostart {

QByteArray entryText(const PlatformProfile& profile, const QString& executable, const QString& label, int pauseSeconds)
{
    return profile.kind == PlatformProfile::Kind::MacOS ? launchAgent(executable, label)
                                                        : desktopEntry(executable, pauseSeconds);
}

bool enabled()
{
    return QFileInfo::exists(Locations::current().agentPlist);
}

void enable(const PlatformProfile& profile)
{
    const Locations& where = Locations::current();
    QDir().mkpath(QFileInfo(where.agentPlist).absolutePath());
    QFile file(where.agentPlist);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(entryText(profile, QCoreApplication::applicationFilePath(), where.agentLabel));
}

void disable(const PlatformProfile& profile)
{
    const Locations& where = Locations::current();
    QFile::remove(where.agentPlist);
    if (profile.kind == PlatformProfile::Kind::MacOS)
        launcher()(QStringLiteral("/bin/launchctl"),
                   {QStringLiteral("bootout"), QStringLiteral("gui/%1/%2").arg(::getuid()).arg(where.agentLabel)});
}

void setLauncher(Launcher start)
{
    launcher() = std::move(start);
}

} // namespace Autostart
