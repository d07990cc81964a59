// Prints what the app's update watch sees of the installed package, with the app's own
// probes: the package database's version, then the version file's ("-" for none). The
// clean-root check runs it after upgrading the package under a running app.
#include "platform/PlatformProfile.h"
#include "update/Update.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const PlatformProfile& platform = PlatformProfile::running();
    QTextStream out(stdout);
    out << Update::installedReceiptVersion(platform).value_or(QStringLiteral("-")) << '\n'
        << Update::installedApplicationVersion(platform).value_or(QStringLiteral("-")) << '\n';
    return 0;
}
