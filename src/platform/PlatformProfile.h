#pragma once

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
    // The per-user file whose existence means "start at login".
    QString autostartFile(const QString& home, const QProcessEnvironment& env) const;
    // Where an installed Tailscale client may be, most preferred first.
    QStringList installedTailscalePaths;
    // Button that shows a file in the file manager.
    QString revealButton;
    // How a file is carried to a nearby Mac: "Отправьте файл на нужный Mac через {…}".
    QString fileCarrier;

    static const PlatformProfile& macOS();
    static const PlatformProfile& linuxDesktop();
    static const PlatformProfile& running();
};
