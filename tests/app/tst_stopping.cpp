// The backend's stop and end as the user sees them: a stop that shows itself and leaves
// the menu alive, a notice when it ends by itself, a quick restart that works.
#include "app/AppDelegate.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

class StoppingTest : public QObject {
    Q_OBJECT
private slots:
    void stopShowsItselfAndHoldsNothing()
    {
        ScriptResources res;
        // Ends on the termination signal only once the test lets it.
        res.script("trap 'while [ ! -e \"$HOME/let-go\" ]; do sleep 0.05; done; exit 0' TERM\n"
                   "echo ready\nwhile :; do sleep 0.05; done\n");
        TestHome home(res.path());
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
        delegate.applicationDidFinishLaunching();
        QTRY_VERIFY(QFileInfo(home.locations().logFile).size() > 0);

        delegate.toggleItem()->trigger();
        // Back at once, the backend still ending.
        QVERIFY(delegate.server().running());
        QCOMPARE(delegate.statusLine()->text(), QStringLiteral("Korvela останавливается…"));
        QVERIFY(!delegate.toggleItem()->isEnabled());
        delegate.toggleServer(); // a second press changes nothing
        delegate.refresh();
        QCOMPARE(delegate.statusLine()->text(), QStringLiteral("Korvela останавливается…"));
        QVERIFY(delegate.server().stopping());

        QFile(QDir(home.path()).filePath(QStringLiteral("let-go"))).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(!delegate.server().stopping(), 20000);
        QTRY_COMPARE(delegate.statusLine()->text(), QStringLiteral("Korvela остановлена"));
        QVERIFY(delegate.toggleItem()->isEnabled());
        QCOMPARE(delegate.toggleItem()->text(), QStringLiteral("Запустить"));
        QVERIFY(!delegate.server().failure());
        QVERIFY(desktop.notifications.isEmpty()); // a stop we asked for is no news
    }

    // Started again twice, then left stopped: only then does a notice come.
    void endingByItselfIsAnnounced()
    {
        ScriptResources res;
        res.script("echo 'OSError: [Errno 98] Address already in use'; exit 1\n");
        TestHome home(res.path());
        // An earlier run's words do not count, however near the end.
        home.writeData(QStringLiteral("logs/server.log"), "PANIC: an earlier run\n");
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000, .backendRestarts = {.firstPause = 20ms, .most = 2}});
        QSignalSpy ended(&delegate.server(), &Server::endedByItself);
        delegate.applicationDidFinishLaunching();
        const QString reason = QStringLiteral("Порт %1 занят: возможно, сервер уже запущен").arg(home.locations().serverPort);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.notifications.size(), 1, 20000);
        QCOMPARE(ended.size(), 3);
        QVERIFY(!delegate.server().restarting());
        QCOMPARE(desktop.notifications.constFirst(), (QStringList{QStringLiteral("Korvela остановилась"), reason}));
        QCOMPARE(delegate.statusLine()->text(), reason);
        QCOMPARE(delegate.iconFace(), QStringLiteral("exclamationmark.triangle"));
    }

    void largeLogIsSetAside()
    {
        ScriptResources res;
        res.script("echo this run; exit 2\n");
        TestHome home(res.path());
        const QByteArray old(5 * 1024 * 1024, 'x');
        home.writeData(QStringLiteral("logs/server.log"), old);
        Server server;
        server.start();
        QTRY_VERIFY_WITH_TIMEOUT(server.failure().has_value(), 20000);
        QCOMPARE(QFileInfo(home.locations().logFile + QStringLiteral(".1")).size(), old.size());
        QFile log(home.locations().logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("this run\n"));
    }

    // Stop and start again at once, against the real development backend.
    void restartsAtOnce()
    {
        TestHome home;
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
        delegate.applicationDidFinishLaunching();
        QVERIFY(waitUntilHealthy(delegate.server(), 15000));
        delegate.refresh();
        QTRY_VERIFY(delegate.statusLine()->text().startsWith(QStringLiteral("Korvela работает")));

        delegate.toggleServer();
        QTRY_VERIFY_WITH_TIMEOUT(!delegate.server().stopping(), 30000);
        delegate.toggleServer();
        QVERIFY(delegate.server().running());
        QVERIFY(waitUntilHealthy(delegate.server(), 15000));
        QVERIFY(delegate.server().running());
        QVERIFY(!delegate.server().failure());
        delegate.applicationWillTerminate();
    }
};

KORVELA_TEST(StoppingTest)
#include "tst_stopping.moc"
