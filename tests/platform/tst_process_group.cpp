// Which processes belong to a run of the backend: the choice both systems share, made on
// a table of processes; the marks found in real processes' environments here; and the
// Mac's own readings (its argument area, the watchdog's `ps`) on what the Mac would show.
#include "platform/ProcessGroup.h"
#include "platform/ProcessTable.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {
// Processes as a system might list them, each with its environment.
class ListedTable final : public ProcessTable {
public:
    QList<std::pair<Process, QByteArrayList>> listed;

    QList<Process> own() const override
    {
        QList<Process> processes;
        for (const auto& [process, environment] : listed)
            processes << process;
        return processes;
    }
    std::optional<Process> find(pid_t) const override { return std::nullopt; }
    bool carries(pid_t pid, const QByteArray& entry) const override
    {
        for (const auto& [process, environment] : listed)
            if (process.pid == pid)
                return environment.contains(entry);
        return false;
    }
    bool signalCarrier(const Process&, const QByteArray&, int) const override { return false; }
    QString watchdogMarked() const override { return {}; }
};

QByteArray entryFor(const QByteArray& mark)
{
    return QByteArray(ProcessGroup::markVariable) + '=' + mark;
}

// KERN_PROCARGS2 as the Mac lays it out: argc, the executable's path, padding, the
// arguments, the environment.
QByteArray argumentArea(const QByteArrayList& arguments, const QByteArrayList& environment)
{
    const int argc = int(arguments.size());
    QByteArray area(reinterpret_cast<const char*>(&argc), sizeof argc);
    area += "/usr/bin/python3" + QByteArray(4, '\0');
    for (const QByteArray& text : arguments + environment)
        area += text + '\0';
    return area;
}
} // namespace

class ProcessGroupTest : public QObject {
    Q_OBJECT
private slots:
    void marks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("mark");
        QTest::newRow("a fresh one") << ProcessGroup::newMark() << true;
        QTest::newRow("written out") << QByteArray("0123456789abcdef0123456789abcdef") << true;
        QTest::newRow("capitals") << QByteArray("0123456789ABCDEF0123456789ABCDEF") << false;
        QTest::newRow("one digit short") << QByteArray("0123456789abcdef0123456789abcde") << false;
        QTest::newRow("one digit over") << QByteArray("0123456789abcdef0123456789abcdef0") << false;
        QTest::newRow("not hexadecimal") << QByteArray(32, 'g') << false;
        QTest::newRow("none") << QByteArray() << false;
    }
    void marks()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, mark);
        QCOMPARE(ProcessGroup::isMark(text), mark);
    }

    // A run's processes: living members of its group that started with its leader or
    // later, and living processes that carry its mark; nothing else, whatever its number.
    void whatBelongsToARun_data()
    {
        QTest::addColumn<bool>("member");    // in the run's group
        QTest::addColumn<int>("started");    // against the leader: -1 earlier, 0 with it, 1 later
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<QString>("known");  // what the run is known by: "both", "group", "mark"
        QTest::addColumn<bool>("ours");
        QTest::newRow("the leader") << true << 0 << false << false << "both" << true;
        QTest::newRow("a member started later") << true << 1 << false << false << "both" << true;
        QTest::newRow("a member older than the leader (its number came round)") << true << -1 << false << false << "both" << false;
        QTest::newRow("an ended member") << true << 1 << true << false << "both" << false;
        QTest::newRow("marked, outside the group") << false << 1 << false << true << "both" << true;
        QTest::newRow("marked, older than the leader") << false << -1 << false << true << "both" << true;
        QTest::newRow("marked, ended") << false << 1 << true << true << "both" << false;
        QTest::newRow("neither") << false << 1 << false << false << "both" << false;
        QTest::newRow("a member, the run known by its mark alone") << true << 1 << false << false << "mark" << false;
        QTest::newRow("marked, the run known by its group alone") << false << 1 << false << true << "group" << false;
    }
    void whatBelongsToARun()
    {
        QFETCH(bool, member);
        QFETCH(int, started);
        QFETCH(bool, ended);
        QFETCH(bool, marked);
        QFETCH(QString, known);
        QFETCH(bool, ours);
        // A group that exists: an empty one is not looked for at all.
        const pid_t group = ::getpgrp();
        const qint64 leaderStart = 1000;
        const QByteArray mark = ProcessGroup::newMark();
        ListedTable table;
        ProcessTable::Process process;
        process.pid = 4242;
        process.group = member ? group : group + 1;
        process.start = leaderStart + started;
        process.owner = ::getuid();
        process.ended = ended;
        table.listed.append({process, marked ? QByteArrayList{"HOME=/h", entryFor(mark)} : QByteArrayList{"HOME=/h"}});
        // Someone else's mark on another process is never ours.
        ProcessTable::Process stranger = process;
        stranger.pid = 4343;
        stranger.group = group + 1;
        stranger.ended = false;
        table.listed.append({stranger, {entryFor(ProcessGroup::newMark())}});

        const ProcessGroup::Run run{known == QLatin1String("mark") ? 0 : group, leaderStart,
                                    known == QLatin1String("group") ? QByteArray() : mark};
        QCOMPARE(ProcessGroup::living(run, table), ours ? QList<pid_t>{4242} : QList<pid_t>{});
    }

    // The mark counts only as a whole variable of the environment a process started with.
    void marksInRealEnvironments_data()
    {
        QTest::addColumn<QString>("variable");  // {mark} stands for the mark
        QTest::addColumn<bool>("asArgument");
        QTest::addColumn<bool>("found");
        QTest::newRow("in its environment") << "KORVELA_RUN={mark}" << false << true;
        QTest::newRow("a longer value") << "KORVELA_RUN={mark}0" << false << false;
        QTest::newRow("inside another variable") << "OTHER=KORVELA_RUN={mark}" << false << false;
        QTest::newRow("among its arguments only") << "KORVELA_RUN={mark}" << true << false;
    }
    void marksInRealEnvironments()
    {
        QFETCH(QString, variable);
        QFETCH(bool, asArgument);
        QFETCH(bool, found);
        const QByteArray mark = ProcessGroup::newMark();
        const QString text = QString(variable).replace(QLatin1String("{mark}"), QString::fromLatin1(mark));
        QProcess process;
        QStringList arguments{QStringLiteral("-c"), QStringLiteral("read -r _")};
        if (asArgument) {
            arguments << text;
        } else {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            const qsizetype equals = text.indexOf(QLatin1Char('='));
            env.insert(text.left(equals), text.mid(equals + 1));
            process.setProcessEnvironment(env);
        }
        process.start(QStringLiteral("/bin/sh"), arguments);
        QVERIFY(process.waitForStarted());
        const auto pid = static_cast<pid_t>(process.processId());
        QCOMPARE(ProcessGroup::living(ProcessGroup::Run{0, 0, mark}).contains(pid), found);
        process.kill();
        process.waitForFinished();
    }

    void macArgumentArea_data()
    {
        QTest::addColumn<QByteArray>("area");
        QTest::addColumn<bool>("found");
        const QByteArray entry = "KORVELA_RUN=0123456789abcdef0123456789abcdef";
        QTest::newRow("in the environment") << argumentArea({"python3", "-m"}, {"HOME=/Users/a", entry, "PATH=/usr/bin"}) << true;
        QTest::newRow("the last variable") << argumentArea({"python3"}, {"HOME=/Users/a", entry}) << true;
        QTest::newRow("an argument") << argumentArea({"sh", entry}, {"HOME=/Users/a"}) << false;
        QTest::newRow("no arguments") << argumentArea({}, {entry}) << true;
        QTest::newRow("a longer variable") << argumentArea({"sh"}, {entry + '0'}) << false;
        QTest::newRow("cut off before its end") << argumentArea({"sh"}, {entry}).chopped(1) << false;
        QTest::newRow("more arguments counted than given") << argumentArea({"sh"}, {entry}).replace(0, 1, "\x05") << false;
        QTest::newRow("too short to hold its count") << QByteArray("\x01\x00", 2) << false;
    }
    void macArgumentArea()
    {
        QFETCH(QByteArray, area);
        QFETCH(bool, found);
        QCOMPARE(MacProcesses::areaCarries(area, "KORVELA_RUN=0123456789abcdef0123456789abcdef"), found);
    }

    // The Mac watchdog's `marked` over what `ps -A -E` prints there, one process a line.
    void macWatchdogFindsMarkedProcesses_data()
    {
        QTest::addColumn<QString>("line");  // {uid} this user, {other} another, {mark} the variable
        QTest::addColumn<QString>("pids");
        QTest::newRow("in its environment") << "  {uid}  4242 /usr/bin/python3 -m app HOME=/Users/a {mark} PATH=/usr/bin" << "4242";
        QTest::newRow("at the end of the line") << "  {uid}   77 sleep 60 HOME=/Users/a {mark}" << "77";
        QTest::newRow("another user's") << "  {other}  4242 sleep 60 {mark}" << "";
        QTest::newRow("a longer variable") << "  {uid}  4242 sleep 60 {mark}0" << "";
        QTest::newRow("inside another word") << "  {uid}  4242 sleep 60 X{mark}" << "";
    }
    void macWatchdogFindsMarkedProcesses()
    {
        QFETCH(QString, line);
        QFETCH(QString, pids);
        const QString variable = QString::fromLatin1(entryFor(ProcessGroup::newMark()));
        line.replace(QLatin1String("{uid}"), QString::number(::getuid()))
            .replace(QLatin1String("{other}"), QString::number(::getuid() + 1))
            .replace(QLatin1String("{mark}"), variable);
        QTemporaryDir bin;
        // What the Mac's ps prints; the watchdog's own line shows its mark bare.
        writeScript(bin.filePath(QStringLiteral("ps")),
                    "cat <<'END'\n" + line.toUtf8() + "\n  " + QByteArray::number(::getuid())
                        + " 9 /bin/sh -c script 12 25 " + variable.section(QLatin1Char('='), 1).toLatin1() + "\nEND\n");
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        shell.setProcessEnvironment(env);
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), MacProcesses::watchdogMarked() + QStringLiteral("mark=%1\nmarked\n").arg(variable)});
        QVERIFY(shell.waitForFinished());
        QCOMPARE(shell.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), pids);
    }
};

KORVELA_TEST(ProcessGroupTest)
#include "tst_process_group.moc"
