/*
 * Drives Server against shell scripts that stand in for the backend, placed by ScriptResources and
 * run in a TestHome, and checks what it reports. It covers the failure text for a missing
 * interpreter, a refused launch or a backend that ended, and the arguments, working folder and
 * environment the backend gets. It also covers the restart policy with its growing pauses, how a
 * stop ends a backend, and the permissions a start sets on the data folder. The helper scripts
 * write marker files under $HOME so the tests can count starts and see how a backend ended, and
 * Server::explain is tested directly on prepared log text.
 */
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "supervisor/Server.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace std::chrono_literals;

namespace {
// Signal 0 sends nothing and only checks that the process can be signalled, so a nonzero result is
// taken to mean the process is gone.
bool processGone(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) != 0;
}

// A backend that notes each start (the time in nanoseconds, one line each) in
// $HOME/runs and ends with status 1 for its first `crashes` starts, then runs.
QByteArray crashingBackend(int crashes)
{
    // The count n is read before the new line is appended, so it is the number of earlier starts.
    // With crashes 3, the starts with n 0, 1 and 2 exit 1, and the fourth, with n 3, execs sleep
    // and keeps running, leaving four lines in runs.
    return QByteArray("n=$(cat \"$HOME/runs\" 2>/dev/null | wc -l); date +%s%N >> \"$HOME/runs\"\n"
                      "[ \"$n\" -ge ") + QByteArray::number(crashes) + " ] && exec sleep 60\nexit 1\n";
}

// Blank lines, such as the one after the final newline, are skipped, so the list has one entry per
// start.
QList<qint64> runs(const TestHome& home)
{
    QList<qint64> starts;
    for (const QByteArray& line : fileBytes(QDir(home.path()).filePath(QStringLiteral("runs"))).split('\n'))
        if (!line.isEmpty())
            starts << line.toLongLong();
    return starts;
}
} // namespace

class ServerTest : public QObject {
    Q_OBJECT
private slots:
    // These are three ways the interpreter path can be unusable, and each must fail before any
    // process or log file exists.
    void missingInterpreter_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("not executable") << "plain";
        QTest::newRow("a folder") << "folder";
    }
    void missingInterpreter()
    {
        QFETCH(QString, kind);
        ScriptResources res;
        if (kind == QLatin1String("plain")) {
            res.script("exit 0\n");
            // Owner read and write only, so the file exists but cannot be executed.
            QFile(res.interpreter()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        } else if (kind == QLatin1String("folder")) {
            QDir().mkpath(res.interpreter());
        }
        TestHome home(res.path());
        Server server;
        server.start();
        QCOMPARE(server.failure().value_or(QString()), QStringLiteral("Внутренние компоненты не найдены: сборка неполная"));
        QVERIFY(!server.process());
        QVERIFY(!server.running());
        QVERIFY(!QFile::exists(home.locations().logFile));
    }

    // The interpreter exists and is executable but is not a program the system can load, so the
    // launch itself fails; only the fixed prefix of the failure text is checked, with startsWith.
    void launchRefused()
    {
        ScriptResources res;
        QFile f(res.interpreter());
        QDir().mkpath(QFileInfo(f).absolutePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The length is given as 24, the 2 control bytes plus the 22 characters after them.
        f.write(QByteArray("\x01\x02garbage, not a program", 24));
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        TestHome home(res.path());
        Server server;
        server.start();
        QVERIFY2(server.failure().value_or(QString()).startsWith(QStringLiteral("Сервер не запущен: ")),
                 qPrintable(server.failure().value_or(QStringLiteral("(none)"))));
        QVERIFY(!server.running());
    }

    // The script echoes what it was given. Running it twice checks that the log is appended to
    // rather than replaced, and that stderr lands in the same log.
    void launchesAsTheBackendExpects()
    {
        ScriptResources res;
        res.script("echo \"args=$*\"; echo \"cwd=$(pwd)\"; echo \"PYTHONPATH=$PYTHONPATH\";"
                   "echo \"PYTHONUNBUFFERED=$PYTHONUNBUFFERED\"; echo \"TAVRINE_RESOURCES=$TAVRINE_RESOURCES\";"
                   "echo \"TAVRINE_PORT=$TAVRINE_PORT\"; echo \"HOME=$HOME\"; echo to-stderr >&2; exit 0\n");
        TestHome home(res.path());
        Server server;
        QSignalSpy ended(&server, &Server::endedByItself);
        for (int run = 0; run < 2; ++run) {
            server.start();
            QVERIFY(server.process());
            QVERIFY(ended.wait(5000));
        }
        const QString log = QString::fromUtf8(fileBytes(home.locations().logFile));
        const QString backend = QDir(res.path()).filePath(QStringLiteral("backend"));
        const QStringList expected = {
            QStringLiteral("args=-m app.native.boot"),
            QStringLiteral("cwd=") + backend,
            QStringLiteral("PYTHONPATH=") + backend,
            QStringLiteral("PYTHONUNBUFFERED=1"),
            QStringLiteral("TAVRINE_RESOURCES=") + res.path(),
            QStringLiteral("TAVRINE_PORT=%1").arg(home.locations().serverPort),
            QStringLiteral("HOME=") + home.path(),
            QStringLiteral("to-stderr"),
        };
        for (const QString& line : expected)
            QCOMPARE(log.count(line + QLatin1Char('\n')), 2); // both runs appended
        // A backend that ends by itself is reported as a failure even when its exit code is 0.
        QCOMPARE(server.failure().value_or(QString()), QStringLiteral("Сервер остановлен (код 0). См. журнал"));
    }

    // These rows pin the rules. address already in use matches in any case, while could not access
    // file and PANIC match only as written. Only text after the earlier runs' bytes counts, and
    // only its last 4000 characters are searched. In the 3900 row the phrase's 23 characters plus
    // 3900 fit; with 4000 they do not. With 3970 two-byte characters the text is 7963 bytes but
    // only 3993 characters, so the phrase is still found.
    void explain_data()
    {
        QTest::addColumn<QByteArray>("earlier"); // written by earlier runs
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        const QString port = QStringLiteral("Порт %1 занят: возможно, сервер уже запущен");
        const QString db = QStringLiteral("База данных не открылась. См. журнал");
        const QByteArray none;
        QTest::newRow("address in use, mixed case") << none << QByteArray("OSError: [Errno 98] Address Already IN USE\n") << 1 << port;
        QTest::newRow("could not access file") << none << QByteArray("FATAL: could not access file \"x\"\n") << 1 << db;
        QTest::newRow("PANIC") << none << QByteArray("PANIC: broken\n") << 3 << db;
        QTest::newRow("panic in small letters") << none << QByteArray("kernel panic\n") << 3
                                                << QStringLiteral("Сервер остановлен (код 3). См. журнал");
        QTest::newRow("Could Not Access File") << none << QByteArray("Could Not Access File\n") << 2
                                               << QStringLiteral("Сервер остановлен (код 2). См. журнал");
        // One broken byte spoils nothing else.
        QTest::newRow("a byte that is not UTF-8") << QByteArray("\xff\xfe\n") << QByteArray("\xc3 address already in use \xff\n") << 1 << port;
        QTest::newRow("within this run's tail") << none << QByteArray("address already in use\n" + QByteArray(3900, 'x')) << 1 << port;
        QTest::newRow("beyond the last 4000") << none << QByteArray("address already in use\n" + QByteArray(4000, 'x')) << 1
                                              << QStringLiteral("Сервер остановлен (код 1). См. журнал");
        QTest::newRow("beyond the last 4000 characters, not bytes") << none << QByteArray("address already in use\n" + QString(3970, QChar(0x0436)).toUtf8()) << 1
                                              << port;
        QTest::newRow("an earlier run's words do not count") << QByteArray("OSError: Address already in use\nPANIC\n")
                                                             << QByteArray("Killed\n") << 9
                                                             << QStringLiteral("Сервер остановлен (код 9). См. журнал");
        QTest::newRow("killed by a signal") << none << none << 9 << QStringLiteral("Сервер остановлен (код 9). См. журнал");
    }
    void explain()
    {
        QFETCH(QByteArray, earlier);
        QFETCH(QByteArray, log);
        QFETCH(int, status);
        QFETCH(QString, expected);
        TestHome home;
        if (!earlier.isEmpty() || !log.isEmpty())
            home.writeData(QStringLiteral("logs/server.log"), earlier + log);
        // The second argument is the byte offset where this run's output starts; the port message
        // is filled in with the configured port before comparing.
        QCOMPARE(Server::explain(status, earlier.size()), expected.contains(QLatin1String("%1")) ? expected.arg(home.locations().serverPort) : expected);
    }

    // After a self-ended run the process object stays and the failure is explained; a later start
    // clears the failure and runs the new script.
    void endedByItselfExplainsAndStartsAgain()
    {
        ScriptResources res;
        res.script("echo 'OSError: [Errno 98] Address already in use'; exit 1\n");
        TestHome home(res.path());
        Server server;
        QSignalSpy ended(&server, &Server::endedByItself);
        server.start();
        QVERIFY(ended.wait(5000));
        QCOMPARE(server.failure().value_or(QString()),
                 QStringLiteral("Порт %1 занят: возможно, сервер уже запущен").arg(home.locations().serverPort));
        QVERIFY(server.process()); // kept after it ended
        QVERIFY(!server.running());
        QVERIFY(!server.healthy());

        res.script("exec sleep 30\n");
        server.start();
        QVERIFY(!server.failure());
        QVERIFY(server.running());
        server.stop();
        QVERIFY(!server.failure());
    }

    // pause(recent) doubles firstPause for each recent restart, stops at longestPause, and gives
    // no value once recent reaches most. With a 1 s first pause, recent 4 gives 16000 ms, or 5000
    // ms under a 5 s cap, and recent 5 gives none.
    void restartPauses_data()
    {
        QTest::addColumn<int>("recent");
        QTest::addColumn<int>("longestMs");
        QTest::addColumn<int>("pauseMs"); // -1: no more restarts
        QTest::newRow("first") << 0 << 60000 << 1000;
        QTest::newRow("second") << 1 << 60000 << 2000;
        QTest::newRow("fifth") << 4 << 60000 << 16000;
        QTest::newRow("past the most") << 5 << 60000 << -1;
        QTest::newRow("held at the longest") << 4 << 5000 << 5000;
    }
    void restartPauses()
    {
        QFETCH(int, recent);
        QFETCH(int, longestMs);
        QFETCH(int, pauseMs);
        const Server::Restarts restarts{.firstPause = 1s, .longestPause = std::chrono::milliseconds(longestMs), .most = 5};
        const std::optional<std::chrono::milliseconds> pause = restarts.pause(recent);
        QCOMPARE(pause ? int(pause->count()) : -1, pauseMs);
    }

    // A backend that ends by itself is started again, each pause longer than the one
    // before; the line it shows and its reason go once it runs.
    void crashedBackendIsStartedAgain()
    {
        ScriptResources res;
        res.script(crashingBackend(3));
        TestHome home(res.path());
        Server server;
        // Pauses of 100, 200 and 400 ms keep the three restarts short, while longestPause and
        // window keep their defaults.
        server.restarts = {.firstPause = 100ms, .most = 5};
        QSignalSpy ended(&server, &Server::endedByItself);
        server.start();
        // Before any restart there is nothing to report.
        QVERIFY(!server.restartedAfterFailure());
        QTRY_VERIFY_WITH_TIMEOUT(runs(home).size() == 4 && server.running(), 30000);
        QCOMPARE(ended.size(), 3);
        QVERIFY(!server.failure());
        QVERIFY(!server.restarting());
        QVERIFY(server.restartedAfterFailure().has_value());
        const QList<qint64> starts = runs(home);
        for (int i = 1; i < starts.size(); ++i) {
            // Start times are in nanoseconds, so dividing by 1000000 gives ms; restart i must come
            // at least 100 << (i - 1) ms after the one before it.
            const qint64 gapMs = (starts[i] - starts[i - 1]) / 1000000;
            QVERIFY2(gapMs >= 100 << (i - 1), qPrintable(QStringLiteral("restart %1 after %2 ms").arg(i).arg(gapMs)));
        }
        // A stop that was asked for ends what it says about the restart.
        server.stop(1s);
        QVERIFY(!server.restartedAfterFailure());
    }

    // Past the most restarts within the window the backend stays stopped with its
    // reason; restarts that have left the window count no more.
    void restartsEndAtTheMost_data()
    {
        // With most 2, a window of 600000 ms keeps every restart counted, so after the first start
        // and two restarts, three starts in all, the backend stays stopped. With a window of 0
        // each restart leaves the window at once, so restarts go on until the fifth start, where
        // crashingBackend(4) keeps running.
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("starts");
        QTest::addColumn<bool>("runsInTheEnd");
        QTest::newRow("all within the window") << 600000 << 3 << false;
        QTest::newRow("each out of the window at once") << 0 << 5 << true;
    }
    void restartsEndAtTheMost()
    {
        QFETCH(int, windowMs);
        QFETCH(int, starts);
        QFETCH(bool, runsInTheEnd);
        ScriptResources res;
        res.script(crashingBackend(4));
        TestHome home(res.path());
        Server server;
        server.restarts = {.firstPause = 20ms, .most = 2, .window = std::chrono::milliseconds(windowMs)};
        QSignalSpy ended(&server, &Server::endedByItself);
        server.start();
        if (runsInTheEnd) {
            QTRY_VERIFY_WITH_TIMEOUT(runs(home).size() == starts && server.running(), 30000);
            QVERIFY(!server.failure());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(ended.size() == starts && !server.restarting(), 30000);
            QCOMPARE(runs(home).size(), starts);
            QVERIFY(!server.running());
            QCOMPARE(server.failure().value_or(QString()), QStringLiteral("Сервер остановлен (код 1). См. журнал"));
        }
        // Stops whatever the row left running.
        server.stop(1s);
    }

    // A stop asked for while the restart waits is never undone.
    void stopDuringThePauseStands()
    {
        ScriptResources res;
        res.script(crashingBackend(1));
        TestHome home(res.path());
        Server server;
        // A 60 s first pause keeps the restart waiting while the stop is asked for; the stopped
        // signal marks the end, so the test waits for it rather than for beginStop.
        server.restarts = {.firstPause = 60s};
        QSignalSpy ended(&server, &Server::endedByItself);
        server.start();
        QVERIFY(ended.wait(10000));
        QVERIFY(server.restarting());
        QSignalSpy stopped(&server, &Server::stopped);
        server.beginStop();
        QTRY_VERIFY_WITH_TIMEOUT(stopped.size() == 1, 20000);
        QVERIFY(!server.restarting());
        QVERIFY(!server.running());
        QVERIFY(server.failure().has_value()); // the reason stays, as after any stop
        // Only the first start ran, so the pending restart never fired.
        QCOMPARE(runs(home).size(), 1);
    }

    // A backend stopped meanwhile (SIGSTOP, a debugger) is continued before it is asked to
    // end, so it ends by its own handler instead of waiting out the grace period for the
    // kill signal.
    void stopContinuesAStoppedBackend()
    {
        ScriptResources res;
        // The TERM trap writes a marker file, which is the proof that the backend ended by its own
        // handler.
        res.script("trap 'echo ended > \"$HOME/ended\"; exit 0' TERM\necho ready\nwhile :; do sleep 0.1; done\n");
        TestHome home(res.path());
        Server server;
        server.start();
        QTRY_VERIFY(fileBytes(home.locations().logFile).contains("ready"));
        // A negative pid sends SIGSTOP to the whole process group that Server::group names.
        QVERIFY(::kill(-server.group(), SIGSTOP) == 0);
        // A kill would skip the trap, so the marker file shows the backend got TERM while it was
        // able to run.
        server.stop(20s);
        QVERIFY(!server.running());
        QCOMPARE(fileBytes(QDir(home.path()).filePath(QStringLiteral("ended"))), QByteArray("ended\n"));
    }

    void startWhileRunningChangesNothing()
    {
        ScriptResources res;
        res.script("exec sleep 30\n");
        TestHome home(res.path());
        Server server;
        server.start();
        QProcess* first = server.process();
        QVERIFY(server.running());
        // A second start on a running backend keeps the same QProcess and adds no failure.
        server.start();
        QCOMPARE(server.process(), first);
        QVERIFY(!server.failure());
        server.stop();
        QVERIFY(!server.process());
    }

    void stopKillsABackendThatIgnoresTermination()
    {
        ScriptResources res;
        // An empty trap ignores TERM, so only the kill after the grace period can end this
        // backend.
        res.script("trap '' TERM; echo ready; exec sleep 60\n");
        TestHome home(res.path());
        Server server;
        server.start();
        QVERIFY(server.running());
        const qint64 pid = server.process()->processId();
        QTRY_VERIFY(fileBytes(home.locations().logFile).contains("ready"));

        // Timers keep running during the wait.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(100);
        QElapsedTimer clock;
        clock.start();
        // stop waits up to its grace period while timers still run, as the ticker shows. 1500 ms
        // at 100 ms per tick would give about 15 ticks and only 5 are asked for, and the 1400 ms
        // bound leaves room for timer slack.
        server.stop(1500ms);
        QVERIFY(clock.elapsed() >= 1400);
        QVERIFY(ticks >= 5);
        QVERIFY(processGone(pid));
        QVERIFY(!server.running());
        QVERIFY(!server.healthy());
        QVERIFY(!server.failure()); // an exit we asked for is never a failure
    }

    // Whatever an older version, a restore or a copy left readable by others is the
    // user's alone after a start; a new data folder and log are private from the start.
    void startMakesTheDataPrivate_data()
    {
        QTest::addColumn<bool>("existed");
        QTest::newRow("nothing there yet") << false;
        QTest::newRow("readable by others") << true;
    }
    void startMakesTheDataPrivate()
    {
        QFETCH(bool, existed);
        ScriptResources res;
        res.script("exec sleep 30\n");
        TestHome home(res.path());
        const QString data = home.locations().dataFolder;
        const QStringList secrets{QStringLiteral("secrets.env"), QStringLiteral("network-keys.json"),
                                  QStringLiteral("devices.sqlite3"), QStringLiteral("devices.sqlite3-wal"),
                                  QStringLiteral("devices.sqlite3-shm"), QStringLiteral("logs/server.log")};
        const QString target = QDir(home.path()).filePath(QStringLiteral("elsewhere"));
        // wide is mode 0644 and wideFolder 0755, so anything left readable by group or others
        // would fail the checks after the start.
        const auto wide = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        const auto wideFolder = wide | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        if (existed) {
            for (const QString& name : secrets)
                QVERIFY(QFile::setPermissions(home.writeData(name, "x"), wide));
            QVERIFY(QFile::setPermissions(data, wideFolder));
            QVERIFY(QFile::setPermissions(QDir(data).filePath(QStringLiteral("logs")), wideFolder));
            QFile out(target);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.close();
            QVERIFY(QFile::setPermissions(target, wide));
            // settings.json becomes a symbolic link to a file outside the data folder. That file's
            // mode must stay 0644, so permissions are not applied through the link.
            QVERIFY(QFile::link(target, QDir(data).filePath(QStringLiteral("settings.json"))));
        }
        Server server;
        server.start();
        QVERIFY(server.running());
        QCOMPARE(fileMode(data), 0700);
        QCOMPARE(fileMode(QDir(data).filePath(QStringLiteral("logs"))), 0700);
        QCOMPARE(fileMode(home.locations().logFile), 0600);
        // The record file that Server keeps must be private too.
        QCOMPARE(fileMode(Server::recordFile()), 0600);
        if (existed) {
            for (const QString& name : secrets)
                QVERIFY2(fileMode(QDir(data).filePath(name)) == 0600, qPrintable(name));
            QCOMPARE(fileMode(target), 0644); // never changed through a link
        }
        server.stop();
    }

    // A plain file where the data folder should be keeps the logs folder from being made, yet the
    // start must go on. The script waits for a crash file, so the test controls when it ends with
    // code 4.
    void logFolderThatCannotBeMadeDoesNotStopTheStart()
    {
        ScriptResources res;
        res.script("while [ ! -e \"$HOME/crash\" ]; do sleep 0.05; done; exit 4\n");
        TestHome home(res.path());
        QDir().mkpath(QFileInfo(home.locations().dataFolder).absolutePath());
        QFile blocker(home.locations().dataFolder); // a file where the data folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Server server;
        server.start();
        QVERIFY(server.running());
        QVERIFY(!server.failure());
        // Its end cannot point at a log that was never written.
        QFile(QDir(home.path()).filePath(QStringLiteral("crash"))).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(server.failure().has_value(), 20000);
        QCOMPARE(*server.failure(), QStringLiteral("Сервер остановлен (код 4). Журнал не записался: проверьте папку с данными"));
    }
};

KORVELA_TEST(ServerTest)
#include "tst_server.moc"
