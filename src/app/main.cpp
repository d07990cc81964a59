#include "app/AppDelegate.h"
#include "enroll/EnrollFlow.h"
#include "platform/FileOpenEvents.h"
#include "platform/Locations.h"
#include "platform/PlatformProfile.h"
#include "platform/QtDesktop.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "platform/UserInput.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QProcessEnvironment>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvela Server"));
    QApplication::setOrganizationName(QStringLiteral("Korvela"));
    QApplication::setOrganizationDomain(QStringLiteral("korvela.ru"));
    // One identity on every desktop: the Wayland app id names the launcher entry
    // korvela-server.desktop, as on X11 the window class's instance (the program's name)
    // and the entry's StartupWMClass do, so docks and window lists show its name and
    // icon; every window carries the icon itself as well.
    QGuiApplication::setDesktopFileName(QStringLiteral("korvela-server"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("korvela-server"),
                                                 QIcon(QStringLiteral(":/icons/korvela-server.svg"))));
    QApplication::setQuitOnLastWindowClosed(false);
    installRussianQtTexts();
    // Windows that answer a click take the keyboard; ones that come on their own do not.
    UserInput::watch();

    const QStringList items = SingleInstance::normalise(app.arguments().mid(1), QDir::currentPath());
    SingleInstance instance(SingleInstance::defaultName());
    // Already running (or starting at this very moment): hand over what we were given
    // (if anything), with the desktop's permission to bring a window forward, and leave.
    if (!instance.claim(items, SingleInstance::activationToken()))
        return 0;

    Locations::install(Locations::make(PlatformProfile::running(), QDir::homePath(),
                                       QProcessEnvironment::systemEnvironment(),
                                       QCoreApplication::applicationDirPath()));

    QtDesktop desktop;
    AppSettings settings;
    // Tests of the real app on a desktop without a tray shorten the wait for one.
    bool trayWaitSet = false;
    if (const int trayWaitMs = qEnvironmentVariableIntValue("KORVELA_TRAY_WAIT_MS", &trayWaitSet);
        trayWaitSet && trayWaitMs >= 0)
        settings.trayWaitMs = trayWaitMs;
    // Tests of the real app that need a failure to stand switch the restarts off.
    bool restartsSet = false;
    if (const int most = qEnvironmentVariableIntValue("KORVELA_BACKEND_RESTARTS", &restartsSet);
        restartsSet && most >= 0)
        settings.backendRestarts.most = most;
    AppDelegate delegate(desktop, settings);
    // Tests of the real app shorten the backend's grace period.
    if (const int graceMs = qEnvironmentVariableIntValue("KORVELA_STOP_GRACE_MS"); graceMs > 0)
        delegate.server().grace = std::chrono::milliseconds(graceMs);
    // SIGTERM, SIGINT and the session's end run the same shutdown as the quit item.
    quitOnTerminationSignals();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // Links and files from a second start, and those the desktop opens with this one (the
    // Finder), reach enrollment the same way. Both come through the event queue, so what
    // arrives while the app starts waits for the launch below.
    const auto handOver = [&delegate](const QStringList& received) { delegate.enroll().handOver(received); };
    QObject::connect(&instance, &SingleInstance::activationTokenReceived, &delegate, &SingleInstance::useActivationToken);
    QObject::connect(&instance, &SingleInstance::received, &delegate, handOver);
    FileOpenEvents fileOpens;
    QObject::connect(&fileOpens, &FileOpenEvents::received, &delegate, handOver);
    QObject::connect(&instance, &SingleInstance::reopened, &delegate, &AppDelegate::applicationReopened);
    QTimer::singleShot(0, &delegate, [&delegate, &desktop, items] {
        delegate.applicationDidFinishLaunching();
        // Where notices are the tray icon's messages, they come from this one.
        desktop.setTrayIcon(delegate.statusItem());
        // For the idle benchmark: the tray icon is shown and the event loop turns. The
        // floor program notes the same moment.
        if (const QString ready = qEnvironmentVariable("KORVELA_READY_FILE"); !ready.isEmpty()) {
            QTimer::singleShot(0, [ready] {
                QFile file(ready);
                if (file.open(QIODevice::WriteOnly))
                    file.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
            });
        }
        delegate.enroll().handOver(items);
    });
    return app.exec();
}
