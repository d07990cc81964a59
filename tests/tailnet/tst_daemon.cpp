#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {
ino_t inode(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

bool isSocket(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

QString daemonLog()
{
    return QDir(Locations::current().dataFolder).filePath(QStringLiteral("logs/tailscale.log"));
}

// Starts the private daemon and waits until it answers.
bool startAndWait()
{
    Tailnet::startDaemonIfNeeded();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (isSocket(Tailnet::socketFile()) && Tailnet::daemonAlive())
            return true;
        QTest::qWait(20);
    }
    return false;
}
} // namespace

class DaemonTest : public QObject {
    Q_OBJECT
private slots:
    void init() { Tailnet::testing::forgetDaemon(); }
    void cleanup() { Tailnet::testing::forgetDaemon(); }

    void startsProbesAndStops()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        home.writeData(QStringLiteral("logs/tailscale.log"), "earlier run\n");
        QVERIFY(!Tailnet::daemonAlive());

        QVERIFY(startAndWait());
        const QList<qint64> daemons = tailscale.daemonPids();
        QCOMPARE(daemons.size(), 1);
        QCOMPARE(Tailnet::testing::daemonProcessId(), std::optional(daemons.first()));
        // While nothing listens on the socket, neither our probe nor the start-up probe
        // starts the tool (it would wait about 2 s for a daemon): the start comes first.
        const QJsonObject start = tailscale.calls().at(0);
        QCOMPARE(start.value(QLatin1String("path")).toString(),
                 QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscaled")));
        QCOMPARE(start.value(QLatin1String("args")).toArray(),
                 QJsonArray({"--tun=userspace-networking", "--no-logs-no-support", "--socket", Tailnet::socketFile(),
                             "--state", Tailnet::stateFile()}));
        // The probe talks to the socket directly, without the usual socket arguments.
        QCOMPARE(tailscale.toolCalls().first(),
                 (QStringList{QStringLiteral("--socket=") + Tailnet::socketFile(), "status", "--json"}));
        QVERIFY(QFileInfo::exists(Tailnet::stateFile()));
        QCOMPARE(fileMode(QFileInfo(Tailnet::stateFile()).absolutePath()), 0700);

        Tailnet::stopDaemon();
        QVERIFY(!Tailnet::testing::daemonProcessId());
        QVERIFY(TailscaleDouble::waitGone(daemons.first(), 5000));
        QVERIFY(!Tailnet::daemonAlive());

        // A second run appends to the same log.
        QVERIFY(startAndWait());
        Tailnet::stopDaemon();
        QVERIFY(TailscaleDouble::waitGone(tailscale.daemonPids().last(), 5000));
        const QByteArray log = fileBytes(daemonLog());
        QVERIFY2(log.startsWith("earlier run\n"), log.constData());
        QCOMPARE(log.count("starting\n"), 2);
        QCOMPARE(log.count("logtail: upload disabled\n"), 2);  // standard error too
        QCOMPARE(log.count("shutting down\n"), 2);
    }

    void removesAStaleSocketFirst_data()
    {
        QTest::addColumn<QString>("stale");
        QTest::newRow("plain file") << "file";
        QTest::newRow("socket of a daemon that was killed") << "killed";
    }
    void removesAStaleSocketFirst()
    {
        QFETCH(QString, stale);
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        if (stale == QLatin1String("file")) {
            home.writeData(QStringLiteral("tailscale/socket"), "left over");
        } else {
            QVERIFY(startAndWait());
            const qint64 first = *Tailnet::testing::daemonProcessId();
            ::kill(pid_t(first), SIGKILL);
            QVERIFY(TailscaleDouble::waitGone(first, 5000));
            Tailnet::testing::forgetDaemon();
        }
        QVERIFY(QFileInfo::exists(Tailnet::socketFile()));
        const qsizetype probes = tailscale.toolCalls().size();
        QVERIFY(!Tailnet::daemonAlive());
        // Nobody accepts on it: no tool is started to find that out.
        QCOMPARE(tailscale.toolCalls().size(), probes);

        // The daemon double refuses a path that is taken, so answering proves the removal.
        QVERIFY(startAndWait());
        QCOMPARE(fileBytes(daemonLog()).count("listening on"), stale == QLatin1String("file") ? 1 : 2);
        Tailnet::stopDaemon();
    }

    void reusesADaemonThatAnswers()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        QVERIFY(startAndWait());
        const qint64 first = *Tailnet::testing::daemonProcessId();
        const ino_t socket = inode(Tailnet::socketFile());

        // The app ends without its normal termination and starts again.
        Tailnet::testing::forgetDaemon();
        Tailnet::startDaemonIfNeeded();
        QTest::qWait(300);
        QCOMPARE(tailscale.daemonPids(), QList<qint64>{first});
        QVERIFY(TailscaleDouble::alive(first));
        QCOMPARE(inode(Tailnet::socketFile()), socket);
        QVERIFY(!Tailnet::testing::daemonProcessId());

        // Only a daemon this run started is stopped at exit.
        Tailnet::stopDaemon();
        QTest::qWait(200);
        QVERIFY(TailscaleDouble::alive(first));
        QVERIFY(Tailnet::daemonAlive());
    }

    void startsNothingWithAnInstalledClient()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home(tailscale.resources());
        const QString socket = home.writeData(QStringLiteral("tailscale/socket"), "left over");
        Tailnet::startDaemonIfNeeded();
        QVERIFY(!Tailnet::testing::daemonProcessId());
        QVERIFY(tailscale.calls().isEmpty());
        QCOMPARE(fileBytes(socket), QByteArray("left over"));
    }

    void startsNothingWithoutTheDaemonInResources()
    {
        TailscaleDouble tailscale;
        QFile::remove(QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscaled")));
        TestHome home(tailscale.resources());
        Tailnet::startDaemonIfNeeded();
        QVERIFY(!Tailnet::daemonAlive());
        QVERIFY(tailscale.calls().isEmpty());
        QVERIFY(!QFileInfo::exists(daemonLog()));
    }

    void doesNotRetryAFailedStart_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("cannot be started") << "spawn";
        QTest::newRow("exits at once") << "exit";
    }
    void doesNotRetryAFailedStart()
    {
        QFETCH(QString, failure);
        TailscaleDouble tailscale;
        const QString daemonPath = QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscaled"));
        TestHome home(tailscale.resources());
        if (failure == QLatin1String("spawn")) {
            QFile file(daemonPath);  // stays executable, but its interpreter is missing
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("#!/nonexistent/interpreter\n");
        } else {
            tailscale.set(QStringLiteral("daemon"), QJsonObject{{"exit", 1}, {"output", "cannot bind\n"}});
        }

        Tailnet::startDaemonIfNeeded();
        if (failure == QLatin1String("exit")) {
            QTRY_COMPARE_WITH_TIMEOUT(tailscale.daemonPids().size(), 1, 10000);
            QVERIFY(TailscaleDouble::waitGone(tailscale.daemonPids().first(), 10000));
        }
        const int calls = tailscale.calls().size();
        Tailnet::startDaemonIfNeeded();  // returns at once: no probe, no second start
        QTest::qWait(300);
        QCOMPARE(tailscale.calls().size(), calls);
        QVERIFY(!Tailnet::daemonAlive());
        if (failure == QLatin1String("exit"))
            QVERIFY(fileBytes(daemonLog()).contains("cannot bind\n"));
        Tailnet::stopDaemon();  // a failed start is nothing to stop
    }

    void startsEvenWhenTheLogCannotBeWritten()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        QDir().mkpath(daemonLog());  // a folder where the log file should be
        QVERIFY(startAndWait());
        Tailnet::stopDaemon();
        QVERIFY(QFileInfo(daemonLog()).isDir());
    }

    void aHungProbeCountsAsNoDaemon()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        tailscale.set(QStringLiteral("daemon"), QJsonObject{{"wedged", true}});
        Tailnet::startDaemonIfNeeded();
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(daemonLog()).contains("listening on"), 10000);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!Tailnet::daemonAlive(1000ms));
        QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // The probe itself was ended, not left behind.
        const QJsonObject probe = tailscale.calls().last();
        QCOMPARE(probe.value(QLatin1String("tool")).toString(), QStringLiteral("tailscale"));
        QVERIFY(TailscaleDouble::waitGone(probe.value(QLatin1String("pid")).toInteger(), 2000));
        Tailnet::stopDaemon();
    }
};

KORVELA_TEST(DaemonTest)
#include "tst_daemon.moc"
