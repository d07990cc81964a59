#pragma once

#include "platform/DesktopCall.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What differs between the desktop systems the app runs on: paths and the few texts
// that name a system's own things. Both profiles are plain data, so both are tested
// on any machine; the running program uses running().
struct PlatformProfile {
    enum class Kind { MacOS, Linux };
    Kind kind;

    // The app's data folder for a user whose home is `home`.
    QString dataFolder(const QString& home, const QProcessEnvironment& env) const;
    // The folder that holds the backend, its interpreter and the private Tailscale tools,
    // for a program installed at `appDir` (the folder of its executable).
    QString resourcesFolder(const QString& appDir) const;
    // The per-user file whose existence means "start at login".
    QString autostartFile(const QString& home, const QProcessEnvironment& env) const;
    // Where an installed Tailscale client may be, most preferred first.
    QStringList installedTailscalePaths;
    // Button that shows a file in the file manager.
    QString revealButton;
    // Where Ollama's log is, as a sentence shows it to the user.
    QString ollamaLogPlace(const QString& dataFolder) const;

    // Self-update: the installer package, where an installed update shows, and how the
    // installed program is started again.
    QString packageSuffix;              // ".pkg", ".deb"
    QString receiptProgram;             // prints the installed package's record
    QStringList receiptArguments;
    QString installedApplication;       // the app bundle / the installed executable
    QString installedVersionFile;       // its Info.plist / the version file beside it
    QString interpreter;                // runs the restart script
    // Where the user starts the app by hand, as in "Откройте Korvela Server из {…}."
    QString applicationsPlace;

    // "Korvela-Server-{version}" with the package suffix.
    QString packageFileName(const QString& version) const;
    // The script that waits for process `pid` to end and starts the installed app. Only
    // the two numbers and fixed values (paths, the agent label) enter it.
    QString relaunchScript(qint64 pid, uint uid, const QString& agentLabel) const;
    // How a file is carried to a nearby Mac: "Отправьте файл на нужный Mac через {…}".
    QString fileCarrier;
    // Where this system's Tailscale client is downloaded from.
    QString tailscaleDownloadPage;
    // The models taken as wanted when the backend's own settings cannot be learned, in
    // the order: mail and quick answers, drafts and summaries, search. Builds that
    // Ollama on this system can pull and run.
    QStringList fallbackModels;
    // Showing a file selected in the file manager: this program with these arguments
    // before the file's path; no program: the file manager's interface on the session bus.
    QString revealProgram;
    QStringList revealArguments;
    // How a passing notice appears: the desktop's notification service, or a message
    // from the app's own tray icon.
    enum class Notices { NotificationService, TrayMessage };
    Notices notices;

    // What the desktop is handed to show `path` selected in the file manager.
    DesktopCall revealCall(const QString& path) const;
    // What the desktop is handed to show a passing notice.
    DesktopCall noticeCall(const QString& title, const QString& text) const;

    static const PlatformProfile& macOS();
    static const PlatformProfile& linuxDesktop();
    static const PlatformProfile& running();
};
