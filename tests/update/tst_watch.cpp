/*
 * Tests the watch that follows an installed update. After watchInstalledUpdate, the flow polls a
 * package-record query and the installed app's version file every tick. Only when both report
 * exactly the expected version does it hand the relaunch script to the platform interpreter.
 * Installed replaces all three programs with scripts in a temporary folder, so the record, the
 * version file and the interpreter's arguments are plain files that can be set and read. The cases
 * cover the order of the two changes, mismatches that end silently at the deadline, a watch
 * replaced by a second one, an interpreter that cannot start, and shutdown.
 */
#include "UpdateFixture.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {
// Open and write failures are not reported.
void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// A missing or unreadable file reads as empty, so the test can poll before the file exists.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The installed system as the watch sees it: a package-database tool that prints the
// record kept in a file, the installed app's version file, and a script interpreter
// that only notes what it was given.
struct Installed {
    QTemporaryDir dir;
    QString record = dir.filePath(QStringLiteral("record"));
    QString versionFile = dir.filePath(QStringLiteral("korvela-server.version"));
    QString started = dir.filePath(QStringLiteral("started"));

    void apply(Update::Setup& setup) const
    {
        PlatformProfile& p = setup.platform;
        p = PlatformProfile::linuxDesktop();
        p.receiptProgram = writeScript(dir.filePath(QStringLiteral("dpkg-query")),
                                       "[ -f '" + record.toUtf8() + "' ] || exit 1\nexec cat '" + record.toUtf8() + "'\n");
        p.installedVersionFile = versionFile;
        p.interpreter = writeScript(dir.filePath(QStringLiteral("sh")),
                                    "printf '%s\\n' \"$@\" > '" + started.toUtf8() + "'\n");
        // A 50 ms tick keeps the polls quick enough for the short waits below.
        setup.tick = std::chrono::milliseconds(50);
    }
    void packageRecord(const QByteArray& version) const { write(record, "installed\n" + version + "\n"); }
    void appVersion(const QByteArray& version) const { write(versionFile, version + "\n"); }
};
} // namespace

class UpdateWatchTest : public QObject {
    Q_OBJECT
private slots:
    void bothVersionsAreNeeded_data()
    {
        QTest::addColumn<bool>("recordFirst");
        QTest::newRow("package record first") << true;
        QTest::newRow("installed app first") << false;
    }
    void bothVersionsAreNeeded()
    {
        QFETCH(bool, recordFirst);
        UpdateFixture f;
        Installed installed;
        installed.apply(f.setup);
        installed.packageRecord("1.1");
        installed.appVersion("1.1");

        f.flow().watchInstalledUpdate(QStringLiteral("1.2"));
        if (recordFirst)
            installed.packageRecord("1.2");
        else
            installed.appVersion("1.2");
        // With only one of the two sources at 1.2 after several ticks, no relaunch may start and
        // the watch must keep running.
        QTest::qWait(400);
        QVERIFY(!QFileInfo::exists(installed.started));
        QVERIFY(f.flow().currentWatch());

        if (recordFirst)
            installed.appVersion("1.2");
        else
            installed.packageRecord("1.2");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installed.started), 5000);
        // On success the waiting window shows the restarting text, the watch and expected version
        // are cleared, and no alert appears.
        QCOMPARE(f.waiting.text(), QStringLiteral("Обновление установлено — перезапускаю сервер…"));
        QVERIFY(!f.flow().currentWatch());
        QVERIFY(!f.flow().expectedVersion());
        QVERIFY(f.desktop.alerts.isEmpty());
        // The script is given as "-c" and the text for this process and user.
        QTRY_COMPARE(read(installed.started),
                     "-c\n"
                         + f.setup.platform
                               .relaunchScript(QCoreApplication::applicationPid(), ::getuid(), f.home.locations().agentLabel)
                               .toUtf8()
                         + "\n");
    }

    void aDifferentVersionTextEndsSilentlyAtTheDeadline_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("app");
        // Version text must match exactly: 1.2.0 is not 1.2, an unpacked status is not installed,
        // and in the last row neither source exists.
        QTest::newRow("1.2 against 1.2.0") << QByteArray("installed\n1.2.0\n") << QByteArray("1.2.0\n");
        QTest::newRow("package only unpacked") << QByteArray("unpacked\n1.2\n") << QByteArray("1.2\n");
        QTest::newRow("nothing installed") << QByteArray() << QByteArray();
    }
    void aDifferentVersionTextEndsSilentlyAtTheDeadline()
    {
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, app);
        UpdateFixture f;
        Installed installed;
        installed.apply(f.setup);
        if (!record.isEmpty())
            write(installed.record, record);
        if (!app.isEmpty())
            write(installed.versionFile, app);

        // With a 400 ms deadline, the watch must end on its own within 3 s, clear the expected
        // version and show nothing.
        f.flow().watchInstalledUpdate(QStringLiteral("1.2"), std::chrono::milliseconds(400));
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow().currentWatch(), 3000);
        QVERIFY(!f.flow().expectedVersion());
        // The extra wait checks that no late relaunch follows the deadline.
        QTest::qWait(200);
        QVERIFY(!QFileInfo::exists(installed.started));
        QVERIFY(f.desktop.alerts.isEmpty());
    }

    void aSecondWatchRestartsTheWindow()
    {
        UpdateFixture f;
        Installed installed;
        installed.apply(f.setup);
        f.flow().watchInstalledUpdate(QStringLiteral("1.2"), std::chrono::milliseconds(300));
        const QTimer* first = f.flow().currentWatch();
        // The second call replaces the timer, seen as a different pointer; its 60 s deadline
        // outlasts the first's 300 ms, so after 700 ms the watch still runs and expects 1.3.
        f.flow().watchInstalledUpdate(QStringLiteral("1.3"), std::chrono::milliseconds(60000));
        QVERIFY(f.flow().currentWatch() != first);
        QTest::qWait(700);
        QVERIFY(f.flow().currentWatch());
        QCOMPARE(f.flow().expectedVersion(), std::optional<QString>(QStringLiteral("1.3")));

        // The new one is the one that restarts.
        installed.packageRecord("1.3");
        installed.appVersion("1.3");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installed.started), 5000);
    }

    void aScriptThatCannotStartLeavesTheOldVersionRunning()
    {
        UpdateFixture f;
        Installed installed;
        installed.apply(f.setup);
        // The interpreter path lies in a folder that does not exist, so the script cannot start.
        f.setup.platform.interpreter = installed.dir.filePath(QStringLiteral("missing/sh"));
        installed.packageRecord("1.2");
        installed.appVersion("1.2");
        f.flow().watchInstalledUpdate(QStringLiteral("1.2"));
        // Both sources already match, so the first relaunch attempt fails and must show one alert
        // asking the user to open the app from the menu.
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 1, 5000);
        const Alert& alert = f.desktop.alerts.first();
        QCOMPARE(alert.title, QStringLiteral("Обновление установлено"));
        QCOMPARE(alert.text, QStringLiteral("Не удалось перезапустить сервер автоматически. Откройте Korvela Server из меню приложений."));
        QCOMPARE(alert.buttons, QStringList{QStringLiteral("Понятно")});
        QVERIFY(!f.waiting.visible());
        QVERIFY(!f.flow().currentWatch());
        QVERIFY(!f.flow().expectedVersion());
        QTest::qWait(300);
        QCOMPARE(f.desktop.alerts.size(), 1); // asked once, then the watch is over
    }

    void quittingEndsTheWatchFirst()
    {
        UpdateFixture f;
        Installed installed;
        installed.apply(f.setup);
        f.flow().watchInstalledUpdate(QStringLiteral("1.2"));
        // shutDown ends the watch at once, before any tick can see the versions written next.
        f.flow().shutDown();
        QVERIFY(!f.flow().currentWatch());
        QVERIFY(!f.flow().expectedVersion());
        // Installed right after: nothing restarts any more.
        installed.packageRecord("1.2");
        installed.appVersion("1.2");
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(installed.started));
    }
};

KORVELA_TEST(UpdateWatchTest)
#include "tst_watch.moc"
