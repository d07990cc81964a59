// How each system's desktop is asked to reveal a file and to show a notice: both
// profiles as plain data, and the real desktop following the profile it is given.
#include "platform/PlatformProfile.h"
#include "platform/QtDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDBusMetaType>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The D-Bus signature the arguments go out with, as the receiving interface checks it.
QString signatureOf(const QVariantList& arguments)
{
    // Concatenates the D-Bus type code of each argument's metatype, so a QStringList gives "as"
    // and a QVariantMap "a{sv}"; a QStringList followed by a QString therefore reads "ass".
    QString signature;
    for (const QVariant& argument : arguments)
        signature += QString::fromLatin1(QDBusMetaType::typeToSignature(argument.metaType()));
    return signature;
}

const PlatformProfile& profileNamed(const QString& name)
{
    // Any name other than "macOS" yields the Linux profile, so the data rows must spell "macOS"
    // exactly for the Mac cases.
    return name == QLatin1String("macOS") ? PlatformProfile::macOS() : PlatformProfile::linuxDesktop();
}

// Stands in for the desktop's handler of file links.
class FileLinks : public QObject {
    Q_OBJECT
public:
    // Registering a handler for the file scheme makes QDesktopServices::openUrl on a file URL call
    // open() here instead of the real desktop.
    FileLinks() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // Removes the handler when the object goes, so file links opened by later tests do not reach
    // it.
    ~FileLinks() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    // Every file URL passed to openUrl while this handler is set, in call order.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};
} // namespace

class DesktopCallsTest : public QObject {
    Q_OBJECT
private slots:
    // Each row names a profile, the path to reveal and the expected call: a program with its
    // arguments for the Mac, or D-Bus arguments when the program column is empty.
    void reveal_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QVariantList>("busArguments");
        // A path with spaces, Cyrillic letters and a non-ASCII dash, checking that these survive
        // both as a process argument and inside a file URL.
        const QString desktopFile = QStringLiteral("/home/u/Рабочий стол/iPhone — Анна.korvela");
        const QString relative = QStringLiteral("-R.korvela");
        // The expected absolute form of the relative name, resolved against the test's working
        // directory.
        const QString fromHere = QDir::current().absoluteFilePath(relative);
        QTest::newRow("macOS: the Finder selects it") << "macOS" << desktopFile << "/usr/bin/open"
                                                      << QStringList{"-R", desktopFile} << QVariantList();
        // The name begins with "-R", so passed as it stands it would read as an option to open;
        // the profile is expected to make it absolute first.
        QTest::newRow("macOS: a relative name is never an option")
            << "macOS" << relative << "/usr/bin/open" << QStringList{"-R", fromHere} << QVariantList();
        // The bus arguments are a list holding the path's percent-encoded file URL, followed by an
        // empty string.
        QTest::newRow("Linux: the file manager's interface")
            << "Linux" << desktopFile << QString() << QStringList()
            << QVariantList{QStringList{"file:///home/u/%D0%A0%D0%B0%D0%B1%D0%BE%D1%87%D0%B8%D0%B9%20%D1%81%D1%82%D0%BE%D0%BB/"
                                        "iPhone%20%E2%80%94%20%D0%90%D0%BD%D0%BD%D0%B0.korvela"},
                            QString()};
    }
    void reveal()
    {
        QFETCH(QString, profile);
        QFETCH(QString, path);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QVariantList, busArguments);
        const DesktopCall call = profileNamed(profile).revealCall(path);
        // A non-empty program column marks a row whose call runs a program; the other rows expect
        // a D-Bus call.
        if (!program.isEmpty()) {
            const auto* run = std::get_if<ProgramCall>(&call);
            QVERIFY(run);
            QCOMPARE(run->program, program);
            QCOMPARE(run->arguments, arguments);
            return;
        }
        const auto* bus = std::get_if<BusCall>(&call);
        QVERIFY(bus);
        QCOMPARE(bus->service, QStringLiteral("org.freedesktop.FileManager1"));
        QCOMPARE(bus->objectPath, QStringLiteral("/org/freedesktop/FileManager1"));
        QCOMPARE(bus->interface, QStringLiteral("org.freedesktop.FileManager1"));
        QCOMPARE(bus->method, QStringLiteral("ShowItems"));
        QCOMPARE(bus->arguments, busArguments);
        // Equal values could still hide other types inside the QVariants; the signature check pins
        // them to an array of strings followed by a string.
        QCOMPARE(signatureOf(bus->arguments), QStringLiteral("ass"));
    }

    void notice_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::newRow("macOS") << "macOS";
        QTest::newRow("Linux") << "Linux";
    }
    void notice()
    {
        QFETCH(QString, profile);
        const QString title = QStringLiteral("Korvela остановилась");
        const QString text = QStringLiteral("Порт 8000 занят: возможно, сервер уже запущен");
        // Both profiles get the same title and text, Cyrillic included.
        const DesktopCall call = profileNamed(profile).noticeCall(title, text);
        if (profile == QLatin1String("macOS")) {
            // The status item's own message: the Notification Center shows it.
            const auto* message = std::get_if<TrayMessage>(&call);
            QVERIFY(message);
            QCOMPARE(message->title, title);
            QCOMPARE(message->text, text);
            return;
        }
        const auto* bus = std::get_if<BusCall>(&call);
        QVERIFY(bus);
        QCOMPARE(bus->service, QStringLiteral("org.freedesktop.Notifications"));
        QCOMPARE(bus->objectPath, QStringLiteral("/org/freedesktop/Notifications"));
        QCOMPARE(bus->interface, QStringLiteral("org.freedesktop.Notifications"));
        QCOMPARE(bus->method, QStringLiteral("Notify"));
        // Notify's eight arguments in order: app name, a replaced id of 0 so a new notice is made,
        // icon name, summary, body, no actions, no hints, and an expiry of -1 for the server's
        // default.
        QCOMPARE(bus->arguments, (QVariantList{"Korvela Server", 0u, "korvela-server", title, text, QStringList(),
                                               QVariantMap(), -1}));
        // The 0u and -1 must travel as uint and int; the signature catches a plain int where a
        // uint is needed.
        QCOMPARE(signatureOf(bus->arguments), QStringLiteral("susssasa{sv}i"));
    }

    // The Mac's way carried out here: a stand-in for "open" notes what it was given; one
    // that cannot start leaves the folder opened instead.
    void revealRunsTheProfilesProgram_data()
    {
        QTest::addColumn<bool>("programStarts");
        QTest::newRow("program runs") << true;
        QTest::newRow("program missing: the folder opens") << false;
    }
    void revealRunsTheProfilesProgram()
    {
        QFETCH(bool, programStarts);
        QTemporaryDir dir;
        // The script writes each argument on its own line to a temporary file and then renames it
        // to .args, so the .args file only appears once it is complete and the poll below never
        // reads a partial list.
        const QString open = writeScript(dir.filePath(QStringLiteral("open")),
                                         "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");

        PlatformProfile profile = PlatformProfile::macOS();
        // Points the profile at the script, or at a path that does not exist so that starting the
        // program fails.
        profile.revealProgram = programStarts ? open : dir.filePath(QStringLiteral("missing"));
        // Installed before reveal, so the fallback of opening the folder is captured instead of
        // reaching the real desktop.
        FileLinks links;
        const QString file = dir.filePath(QStringLiteral("Mac — Офис.korvela"));
        QtDesktop(profile).reveal(file);

        if (programStarts) {
            QFile args(open + QStringLiteral(".args"));
            // A ceiling for a loaded machine, not a wait: it ends when the file appears.
            QTRY_VERIFY_WITH_TIMEOUT(args.exists(), 30000);
            QVERIFY(args.open(QIODevice::ReadOnly));
            // Expects exactly "-R" and the absolute path, one per line, as the script printed
            // them.
            QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("-R\n") + file + QLatin1Char('\n'));
            // With the program started, no folder is opened.
            QVERIFY(links.opened.isEmpty());
        } else {
            // Without the program, the folder holding the file is opened once, as a file URL.
            QCOMPARE(links.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
        }
    }
};

KORVELA_TEST(DesktopCallsTest)
#include "tst_desktop_calls.moc"
