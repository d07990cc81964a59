/*
 * Tests the single-instance handshake over a local socket and, through the real app binary, what
 * happens to the backend when the app gets a signal or is killed. The SingleInstance tests put a
 * listener and a forwarder on one socket path inside a temporary directory, forward lists of links
 * and files, and watch the listener's signals. A forward can only succeed after listen().
 * RunningApp starts the binary with HOME, the runtime directory and the ports pointed at throwaway
 * places, reads the backend's pid from a file the script writes, and starts second copies that
 * must exit at once. The process tests then check that no backend outlives the app.
 */
#include "platform/SingleInstance.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {
// Signal 0 delivers nothing and only checks that the pid exists and may be signalled, so false
// means the process is gone or cannot be reached by this user.
bool alive(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The real app binary in a throwaway home, with a script as its backend.
struct RunningApp {
    // Holds the backend script the app runs; its path reaches the app through the resources
    // variable in environment().
    ScriptResources resources;
    QTemporaryDir home;
    // A private runtime directory, so the app's runtime files stay apart from the real session's.
    QTemporaryDir runtime;
    QProcess app;

    RunningApp()
    {
        // The script notes its pid, then waits like a backend.
        resources.script("echo $$ > \"$HOME/backend.pid\"; exec sleep 120\n");
        QDir(runtime.path()).mkpath(QStringLiteral("."));
        // Restricts the directory to its owner (mode 0700), as the runtime directory convention
        // requires.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcessEnvironment environment() const
    {
        // Starts from the real environment so PATH and the like still reach the script, then
        // overrides each location the app reads.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // Removed so the data and config paths fall back to the throwaway HOME instead of the
        // caller's own directories.
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("KORVELA_RESOURCES"), resources.path());
        env.insert(QStringLiteral("KORVELA_SERVER_PORT"), QString::number(freePort()));
        env.insert(QStringLiteral("KORVELA_OLLAMA_URL"), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        // The offscreen platform lets the GUI binary run with no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    // Starts the app and waits for its backend; the backend's pid, 0 when none came.
    qint64 start()
    {
        app.setProcessEnvironment(environment());
        app.start(QStringLiteral(KORVELA_APP_BINARY), {});
        QDeadlineTimer deadline(10000);
        // waitForStarted returns at once for a process already up and false if it failed to start,
        // which ends the loop with 0; otherwise the loop polls every 50 ms, for up to 10 s, until
        // the script has written its pid.
        while (app.waitForStarted() && backendPid() == 0 && !deadline.hasExpired())
            QTest::qWait(50);
        return backendPid();
    }
    qint64 backendPid() const
    {
        QFile f(QDir(home.path()).filePath(QStringLiteral("backend.pid")));
        // A missing or empty file gives 0, which start() treats as not written yet.
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }
    // Runs another copy of the binary in an environment built the same way and returns its exit
    // code, or -1 if it did not finish within 10 s; a hung copy is killed and reaped so it cannot
    // outlive the test.
    int second(const QStringList& arguments) const
    {
        QProcess other;
        other.setProcessEnvironment(environment());
        other.start(QStringLiteral(KORVELA_APP_BINARY), arguments);
        if (!other.waitForFinished(10000)) {
            other.kill();
            other.waitForFinished();
            return -1;
        }
        return other.exitCode();
    }
};
} // namespace

class InstanceTest : public QObject {
    Q_OBJECT
private slots:
    void forwardsToTheRunningInstance()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("k.sock"));
        SingleInstance first(name);
        QVERIFY(!first.forward({QStringLiteral("x")}, 300)); // nobody runs yet
        QVERIFY(first.listen());
        // The spy is attached after listen() but before the forward, so the first delivery is
        // recorded.
        QSignalSpy received(&first, &SingleInstance::received);

        // A link plus a path with a space and non-ASCII letters, to check that both come through
        // unchanged.
        const QStringList items = {QStringLiteral("korvela://enroll/a.b"), QStringLiteral("/tmp/Мой файл.korvela")};
        SingleInstance second(name);
        QVERIFY(second.forward(items));
        QVERIFY(received.wait(3000));
        // The first emission carries the whole list as its single argument, in the original order.
        QCOMPARE(received.at(0).at(0).toStringList(), items);

        // A start without arguments reaches the instance and hands over nothing.
        QSignalSpy reopened(&first, &SingleInstance::reopened);
        QVERIFY(second.forward({}));
        QVERIFY(reopened.wait(3000));
        // Still one delivery: the empty forward raised reopened only, not an empty received.
        QCOMPARE(received.size(), 1);
        QCOMPARE(fileMode(name) & 0077, 0); // this user only
    }

    // The desktop's permission to bring a window forward travels with the start, before
    // what it asks for, so the running app has it when it shows the window; the links
    // and files come through unchanged beside it.
    void activationTokenTravelsFirst_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::newRow("reopened") << QStringList();
        QTest::newRow("with a link") << QStringList{QStringLiteral("korvela://enroll/a.b")};
    }
    void activationTokenTravelsFirst()
    {
        QFETCH(QStringList, items);
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("k.sock"));
        SingleInstance first(name);
        QVERIFY(first.listen());
        QStringList order;
        connect(&first, &SingleInstance::activationTokenReceived, this,
                [&](const QString& token) { order << QStringLiteral("token ") + token; });
        connect(&first, &SingleInstance::received, this,
                [&](const QStringList& got) { order << QStringLiteral("items ") + got.join(QLatin1Char(' ')); });
        connect(&first, &SingleInstance::reopened, this, [&] { order << QStringLiteral("reopened"); });

        SingleInstance second(name);
        // The token is an opaque string; the test only checks that it arrives verbatim and ahead
        // of the items.
        QVERIFY(second.forward(items, 2000, QStringLiteral("gnome-shell/Korvela Server/4242-0-host_TIME123")));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 10000);
        QCOMPARE(order.at(0), QStringLiteral("token gnome-shell/Korvela Server/4242-0-host_TIME123"));
        // An empty list must surface as reopened, a non-empty one as received with the same items
        // joined by spaces.
        QCOMPARE(order.at(1), items.isEmpty() ? QStringLiteral("reopened") : QStringLiteral("items ") + items.join(QLatin1Char(' ')));

        // Without a token the message is the one older versions know.
        order.clear();
        // An empty QString counts as no token, so exactly one signal should follow.
        QVERIFY(second.forward(items, 2000, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 1, 10000);
        QVERIFY(!order.at(0).startsWith(QLatin1String("token")));
    }

    void garbageOnTheSocketIsIgnored()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("k.sock"));
        SingleInstance first(name);
        QVERIFY(first.listen());
        QSignalSpy received(&first, &SingleInstance::received);
        QLocalSocket intruder;
        // A raw socket writes text in no known message form and hangs up at once.
        intruder.connectToServer(name);
        QVERIFY(intruder.waitForConnected(2000));
        intruder.write("GET / HTTP/1.1\r\n\r\n/etc/passwd\n");
        intruder.flush();
        intruder.disconnectFromServer();
        // Half a second without a received signal shows the bytes were dropped rather than handed
        // on as paths.
        QVERIFY(!received.wait(500));
        SingleInstance second(name);
        // A proper forward afterwards proves the listener outlived the bad client.
        QVERIFY(second.forward({QStringLiteral("korvela://enroll/x.y")}));
        QVERIFY(received.wait(3000)); // still serving
    }

    void staleSocketDoesNotBlockStartUp()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("k.sock"));
        {
            QFile stale(name); // what a killed instance leaves behind
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        SingleInstance first(name);
        // Forwarding to a plain file at the socket path fails within the 300 ms timeout instead of
        // hanging.
        QVERIFY(!first.forward({}, 300));
        // listen() must still succeed with that file in its way.
        QVERIFY(first.listen());
    }

    void normalise()
    {
        // Links and absolute paths pass through unchanged, a relative name is joined to the given
        // directory (codes.korvela under /work becomes /work/codes.korvela), and the empty entry
        // and the -psn_ argument are dropped.
        QCOMPARE(SingleInstance::normalise({QStringLiteral("korvela://enroll/a.b"), QStringLiteral("codes.korvela"),
                                            QStringLiteral("/abs/x.korvela"), QString(), QStringLiteral("-psn_0_4711")},
                                           QStringLiteral("/work")),
                 (QStringList{QStringLiteral("korvela://enroll/a.b"), QStringLiteral("/work/codes.korvela"),
                              QStringLiteral("/abs/x.korvela")}));
    }

    void terminationSignalStopsTheBackend_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void terminationSignalStopsTheBackend()
    {
        QFETCH(int, signal);
        RunningApp run;
        // start() gives 0 when no pid appeared within 10 s, which the next check turns into a
        // failure.
        const qint64 backend = run.start();
        QVERIFY(backend > 0);
        QVERIFY(alive(backend));

        // A second start, with or without a link, hands over and leaves at once.
        QCOMPARE(run.second({}), 0);
        // Each call must exit with 0 inside the timeout; -1 would mean the second copy stayed
        // running.
        QCOMPARE(run.second({QStringLiteral("korvela://enroll/a.b")}), 0);
        // The first instance is still up after both handovers.
        QCOMPARE(run.app.state(), QProcess::Running);

        ::kill(static_cast<pid_t>(run.app.processId()), signal);
        QVERIFY(run.app.waitForFinished(15000));
        // NormalExit with code 0 shows the signal was caught and turned into an orderly quit
        // rather than ending the process.
        QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.app.exitCode(), 0);
        // The backend may end a moment after the app, so its end is polled for up to 3 s.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(backend), 3000);
    }

    // Even without its shutdown (a crash, a lost display) the app leaves no backend behind.
    void killedAppTakesTheBackendAlong()
    {
        RunningApp run;
        const qint64 backend = run.start();
        QVERIFY(backend > 0);
        // QProcess::kill sends SIGKILL, which the app cannot catch, so none of its own shutdown
        // code runs.
        run.app.kill();
        QVERIFY(run.app.waitForFinished(5000));
        // With the app's handlers out of play, the backend's end has to follow from the app's
        // death alone.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(backend), 3000);
    }
};

KORVELA_TEST(InstanceTest)
#include "tst_instance.moc"
