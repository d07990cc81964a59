// Nothing of the backend outlives the app: whatever it starts is ended with it, also what
// starts a session of its own, by a stop, by the app's own shutdown on a signal, by the
// watchdog when the app is killed, and at the next start when all of those were lost;
// and nothing that is not the backend's is ever ended.
#include "platform/ProcessGroup.h"
#include "supervisor/Server.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// Somebody listens on the loopback port.
bool portHeld(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A process that holds the loopback port given as its first argument, its pid noted in
// $HOME/holder.
const QByteArray portHolder = "python3 -c 'import os, socket, sys, time\n"
                              "s = socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen()\n"
                              "open(os.path.join(os.environ[\"HOME\"], \"holder\"), \"w\").write(str(os.getpid()))\n"
                              "time.sleep(600)'";

// How a backend keeps the port: a child in its group, the same ignoring the termination
// signal, or a helper that leaves for a session of its own (as a backend may start a model
// runtime), its parent gone at once.
enum class Holder { Child, DeafChild, OwnSession };

// A backend that notes its pid in $HOME/group and starts something that holds the port.
QByteArray backendScript(Holder holder)
{
    QByteArray script = holder == Holder::DeafChild ? "trap '' TERM\n" : "";
    script += "echo $$ > \"$HOME/group\"\n";
    script += holder == Holder::OwnSession ? "setsid -f " + portHolder + " \"$TAVRINE_PORT\"\n"
                                           : portHolder + " \"$TAVRINE_PORT\" &\n";
    script += "while :; do sleep 1; done\n";
    return script;
}

// The pid noted in $HOME/`name`; 0 when none is.
pid_t noted(const QString& home, const QString& name = QStringLiteral("group"))
{
    QFile file(QDir(home).filePath(name));
    return file.open(QIODevice::ReadOnly) ? static_cast<pid_t>(file.readAll().trimmed().toInt()) : 0;
}

// A port holder outlives a test that failed (it sleeps ten minutes): ended then.
void endHolderAfterFailure(const QString& home)
{
    if (const pid_t holder = noted(home, QStringLiteral("holder")); QTest::currentTestFailed() && holder > 0)
        ::kill(holder, SIGKILL);
}

const QList<std::pair<const char*, Holder>> holders{
    {"forks a port holder", Holder::Child},
    {"ignores the termination signal", Holder::DeafChild},
    {"a port holder in a session of its own", Holder::OwnSession},
};

void addKinds()
{
    QTest::addColumn<Holder>("holder");
    for (const auto& [name, holder] : holders)
        QTest::newRow(name) << holder;
}
} // namespace

class OrphansTest : public QObject {
    Q_OBJECT
private slots:
    void stopEndsTheWholeGroup_data() { addKinds(); }
    void stopEndsTheWholeGroup()
    {
        QFETCH(Holder, holder);
        ScriptResources res;
        res.script(backendScript(holder));
        TestHome home(res.path());
        const auto endHolder = qScopeGuard([&] { endHolderAfterFailure(home.path()); });
        const int port = home.locations().serverPort;
        Server server;
        server.start();
        QTRY_VERIFY_WITH_TIMEOUT(portHeld(port), 20000);
        const pid_t group = server.group();
        QCOMPARE(group, static_cast<pid_t>(server.process()->processId()));
        QVERIFY(QFile::exists(Server::recordFile()));

        server.stop(1s);
        QVERIFY(ProcessGroup::members(group).isEmpty());
        QVERIFY(!portHeld(port));
        QVERIFY(!QFile::exists(Server::recordFile()));
        QVERIFY(!server.failure());

        // The next start finds the port free.
        server.start();
        QTRY_VERIFY_WITH_TIMEOUT(portHeld(port), 20000);
        QVERIFY(!server.failure());
        server.stop(1s);
    }

    void endingByItselfTakesItsChildrenAlong()
    {
        ScriptResources res;
        res.script(portHolder + " \"$TAVRINE_PORT\" &\n"
                   "while [ ! -e \"$HOME/crash\" ]; do sleep 0.1; done\nexit 3\n");
        TestHome home(res.path());
        const int port = home.locations().serverPort;
        Server server;
        server.grace = 1s;
        server.start();
        QTRY_VERIFY_WITH_TIMEOUT(portHeld(port), 20000);
        const pid_t group = server.group();
        QFile(QDir(home.path()).filePath(QStringLiteral("crash"))).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(server.failure().has_value(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(ProcessGroup::members(group).isEmpty() && !portHeld(port), 20000);
        QCOMPARE(*server.failure(), QStringLiteral("Сервер остановлен (код 3). См. журнал"));
    }

    // Starting again while a crashed backend's group is still ending (a child that ignores
    // the termination signal): the group is killed and the new backend follows, without
    // waiting out the grace period.
    void startAfterACrashEndsItsGroupFirst()
    {
        ScriptResources res;
        res.script("trap '' TERM\nsleep 600 &\nwhile [ ! -e \"$HOME/crash\" ]; do sleep 0.1; done\nexit 3\n");
        TestHome home(res.path());
        Server server;
        server.grace = 120s;
        server.start();
        const pid_t group = server.group();
        QTRY_VERIFY_WITH_TIMEOUT(ProcessGroup::members(group).size() >= 2, 20000);
        QFile(QDir(home.path()).filePath(QStringLiteral("crash"))).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(server.failure().has_value(), 20000);
        QVERIFY(!ProcessGroup::members(group).isEmpty());

        res.script("exec sleep 30\n");
        server.start();
        QTRY_VERIFY_WITH_TIMEOUT(server.running(), 20000);
        QVERIFY(ProcessGroup::members(group).isEmpty());
        QVERIFY(!server.failure());
        server.stop(1s);
    }

    // The real app, ended by a signal: SIGTERM runs its shutdown, SIGKILL leaves the
    // group to the watchdog.
    void theAppsEndEndsTheGroup_data()
    {
        QTest::addColumn<Holder>("holder");
        QTest::addColumn<int>("signal");
        for (const auto& [name, holder] : holders) {
            QTest::addRow("%s, app gets SIGTERM", name) << holder << SIGTERM;
            QTest::addRow("%s, app gets SIGKILL", name) << holder << SIGKILL;
        }
    }
    void theAppsEndEndsTheGroup()
    {
        QFETCH(Holder, holder);
        QFETCH(int, signal);
        ScriptResources res;
        res.script(backendScript(holder));
        QTemporaryDir home;
        const auto endHolder = qScopeGuard([&] { endHolderAfterFailure(home.path()); });
        QTemporaryDir runtime;
        const int port = freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("KORVELA_RESOURCES"), res.path());
        env.insert(QStringLiteral("KORVELA_SERVER_PORT"), QString::number(port));
        env.insert(QStringLiteral("KORVELA_OLLAMA_URL"), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        env.insert(QStringLiteral("KORVELA_STOP_GRACE_MS"), QStringLiteral("1000"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.setStandardOutputFile(QProcess::nullDevice());
        app.start(QStringLiteral(KORVELA_APP_BINARY), {});
        QVERIFY(app.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(noted(home.path()) > 0 && portHeld(port), 30000);
        const pid_t group = noted(home.path());

        ::kill(static_cast<pid_t>(app.processId()), signal);
        QVERIFY(app.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(ProcessGroup::members(group).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!portHeld(port), 30000);
    }

    // What a run that died left is ended at the next start, but only the processes that
    // carry the mark its record names: a pid, a start time and a group number may all
    // belong to someone else by now. The start does not hold the app meanwhile: the launch
    // follows once they are gone, unless a stop called it off.
    void startEndsWhatADeadRunLeft_data()
    {
        QTest::addColumn<QString>("left");      // leader: alive; child: the leader gone; session: only a helper in a session of its own
        QTest::addColumn<bool>("marked");       // the leftovers carry the recorded mark
        QTest::addColumn<QString>("record");    // mark, "no mark" (an older version's), garbage
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("stopMeanwhile");
        QTest::newRow("leader alive") << "leader" << true << "mark" << true << false;
        QTest::newRow("leader gone, its child alive") << "child" << true << "mark" << true << false;
        QTest::newRow("a helper in a session of its own") << "session" << true << "mark" << true << false;
        // The record's pid is a dead leader's whose group lives on in someone else's process.
        QTest::newRow("someone else's group under the recorded number") << "child" << false << "mark" << false << false;
        QTest::newRow("someone else's process under the recorded number") << "leader" << false << "mark" << false << false;
        QTest::newRow("a record without a mark") << "leader" << true << "no mark" << false << false;
        QTest::newRow("not a record") << "leader" << true << "garbage" << false << false;
        QTest::newRow("stopped while the leader ends") << "leader" << true << "mark" << true << true;
    }
    void startEndsWhatADeadRunLeft()
    {
        QFETCH(QString, left);
        QFETCH(bool, marked);
        QFETCH(QString, record);
        QFETCH(bool, ended);
        QFETCH(bool, stopMeanwhile);
        ScriptResources res;
        res.script("exec sleep 60\n");
        TestHome home(res.path());

        // The earlier run's backend: a group of its own and something holding a port, all
        // deaf to the termination signal for a while.
        const QByteArray mark = ProcessGroup::newMark();
        const int port = freePort();
        QProcess leftover;
        leftover.setChildProcessModifier([] { ProcessGroup::becomeLeader(); });
        leftover.setStandardOutputFile(QProcess::nullDevice());
        leftover.setStandardErrorFile(QProcess::nullDevice());
        if (marked) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(ProcessGroup::markVariable), QString::fromLatin1(mark));
            leftover.setProcessEnvironment(env);
        }
        QByteArray body = "trap '' TERM\n";
        body += left == QLatin1String("session") ? "setsid -f " + portHolder + ' ' + QByteArray::number(port) + '\n'
                                                 : portHolder + ' ' + QByteArray::number(port) + " &\n";
        body += left == QLatin1String("leader") ? "while :; do sleep 1; done\n" : "exit 0\n";
        leftover.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(body)});
        QVERIFY(leftover.waitForStarted());
        const pid_t group = static_cast<pid_t>(leftover.processId());
        const qint64 start = ProcessGroup::startTime(group).value_or(-1);
        QTRY_VERIFY_WITH_TIMEOUT(portHeld(port), 20000);
        if (left != QLatin1String("leader"))
            QTRY_COMPARE_WITH_TIMEOUT(leftover.state(), QProcess::NotRunning, 10000);
        const auto cleanUp = qScopeGuard([&] {
            ProcessGroup::signal(ProcessGroup::Run{group, start, mark}, SIGKILL);
            leftover.waitForFinished(5000);
        });

        QByteArray text = QByteArray::number(group) + ' ' + QByteArray::number(start);
        if (record == QLatin1String("mark"))
            text += ' ' + mark;
        else if (record == QLatin1String("garbage"))
            text = "-" + QByteArray::number(group) + " x " + mark.left(16);
        home.writeData(QStringLiteral("backend.pid"), text + '\n');

        Server server;
        server.grace = 1s;
        server.start();
        if (ended) {
            // The leftovers ignore the termination signal for a while: the start has
            // returned long before they are gone.
            QVERIFY(server.starting());
            QVERIFY(!server.running());
            // A second start meanwhile (a click) starts nothing of its own.
            server.start();
            QVERIFY(!server.running());
            if (stopMeanwhile) {
                QSignalSpy stopped(&server, &Server::stopped);
                server.beginStop();
                QCOMPARE(stopped.size(), 1);
                QVERIFY(!server.starting());
                QTRY_VERIFY_WITH_TIMEOUT(ProcessGroup::members(group).isEmpty() && !portHeld(port), 20000);
                QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(Server::recordFile()), 20000);
                QTest::qWait(300);
                QVERIFY(!server.running());
                QVERIFY(!server.process());
                return;
            }
            QTRY_VERIFY_WITH_TIMEOUT(server.running(), 20000);
        }
        QVERIFY(server.running());
        QVERIFY(!server.starting());
        QCOMPARE(portHeld(port), !ended);
        if (left != QLatin1String("session"))
            QCOMPARE(ProcessGroup::members(group).isEmpty(), ended);
        server.stop(1s);
        // The record of the new run names the new run alone.
        QVERIFY(!QFile::exists(Server::recordFile()));
    }
};

KORVELA_TEST(OrphansTest)
#include "tst_orphans.moc"
