#include "app/AppDelegate.h"
#include "app/Locations.h"
#include "platform/QtDesktop.h"
#include "platform/PlatformProfile.h"
#include "platform/Signals.h"

#include <QApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvela Server"));
    QApplication::setOrganizationName(QStringLiteral("Korvela"));
    QApplication::setOrganizationDomain(QStringLiteral("korvela.ru"));
    QApplication::setQuitOnLastWindowClosed(false);

    Locations::install(Locations::make(PlatformProfile::running(), QDir::homePath(),
                                       QProcessEnvironment::systemEnvironment(),
                                       QCoreApplication::applicationDirPath()));

    QtDesktop desktop;
    AppDelegate delegate(desktop);
    // SIGTERM and SIGINT end the app the same way as its quit item.
    quitOnTerminationSignals();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
