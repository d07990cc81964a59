#include "platform/ProcessGroup.h"

#include "platform/ProcessTable.h"

#include <QRandomGenerator>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

extern char** environ;

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {
QByteArray markEntry(const QByteArray& mark)
{
    return QByteArray(ProcessGroup::markVariable) + '=' + mark;
}

// Whether any process has `group` as its group, ours or not: signal 0 reaches none. An
// empty group needs no look at the table.
bool groupExists(pid_t group)
{
    return group > 0 && (::kill(-group, 0) == 0 || errno == EPERM);
}

struct Found {
    ProcessTable::Process process;
    bool inGroup = false; // else found by its mark
};

// One pass over this user's processes for those that belong to `run`.
QList<Found> scan(const ProcessGroup::Run& run, const ProcessTable& table)
{
    QList<Found> found;
    const bool byGroup = groupExists(run.group);
    if (!byGroup && run.mark.isEmpty())
        return found;
    const QByteArray entry = markEntry(run.mark);
    for (const ProcessTable::Process& process : table.own()) {
        if (process.ended)
            continue;
        if (byGroup && process.group == run.group && process.start >= run.start)
            found << Found{process, true};
        else if (!run.mark.isEmpty() && process.start >= run.markedFrom && table.carries(process.pid, entry))
            found << Found{process, false};
    }
    return found;
}

// The watchdog's program. $0 is the group, $1 the grace period in seconds, $2 the mark
// (bare: the watchdog's own arguments never look like a marked variable). The system's
// table gives `marked`.
QString watchdogScript(const ProcessTable& table)
{
    return QStringLiteral("read -r _ && exit 0\n"
                          "group=$0 n=$1 mark=%1=$2\n")
               .arg(QString::fromLatin1(ProcessGroup::markVariable))
        + table.watchdogMarked()
        + QStringLiteral(
               "end() { kill \"-$1\" \"-$group\" 2>/dev/null; p=$(marked); [ -z \"$p\" ] || kill \"-$1\" $p 2>/dev/null; }\n"
               "end CONT\n"
               "end TERM\n"
               "while [ \"$n\" -gt 0 ] && { kill -0 \"-$group\" 2>/dev/null || [ -n \"$(marked)\" ]; }; do sleep 1; n=$((n - 1)); done\n"
               "end KILL\n"
               "exit 0\n");
}
} // namespace

namespace ProcessGroup {

QByteArray newMark()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

bool isMark(const QByteArray& text)
{
    return text.size() == 32
        && std::all_of(text.cbegin(), text.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QList<pid_t> living(const Run& run, const ProcessTable& table)
{
    QList<pid_t> pids;
    for (const Found& found : scan(run, table))
        pids << found.process.pid;
    return pids;
}

QList<pid_t> living(const Run& run)
{
    return living(run, ProcessTable::system());
}

bool signal(const Run& run, int signal)
{
    const ProcessTable& table = ProcessTable::system();
    const QList<Found> found = scan(run, table);
    bool reached = false;
    // Only while a member lives: the number of an empty group may go to someone else.
    if (std::any_of(found.cbegin(), found.cend(), [](const Found& f) { return f.inGroup; }))
        reached = ProcessGroup::signal(run.group, signal);
    const QByteArray entry = markEntry(run.mark);
    for (const Found& f : found)
        if (!f.inGroup)
            reached = table.signalCarrier(f.process, entry, signal) || reached;
    return reached;
}

Run ledBy(pid_t leader, const QByteArray& mark)
{
    Run run{leader, startTime(leader).value_or(0), mark};
#ifdef Q_OS_LINUX
    // Linux counts start times from boot, so they never go back: nothing that started
    // before the leader descends from it. (The Mac's are wall-clock times.)
    run.markedFrom = run.start;
#endif
    return run;
}

bool terminate(const Run& run)
{
    const bool reached = signal(run, SIGCONT);
    return signal(run, SIGTERM) || reached;
}

bool endAll(const Run& run, std::chrono::milliseconds grace)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // After the kill signal the kernel ends them at once; this only bounds a wait that
    // should never be needed (a process stuck in the kernel).
    static constexpr auto afterKill = 2s;
    static constexpr auto poll = 20ms;
    if (living(run).isEmpty())
        return true;
    terminate(run);
    const auto waitGone = [&run](Clock::time_point until) {
        for (;;) {
            if (living(run).isEmpty())
                return true;
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(poll);
        }
    };
    if (waitGone(Clock::now() + grace))
        return true;
    signal(run, SIGKILL);
    return waitGone(Clock::now() + afterKill);
}

MarkedEnvironment::MarkedEnvironment(const QByteArray& mark)
{
    const QByteArray name = QByteArray(markVariable) + '=';
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, name.constData(), size_t(name.size())) != 0)
            storage.emplace_back(*entry);
    }
    storage.push_back(name + mark);
    for (QByteArray& entry : storage)
        pointers.push_back(entry.data());
    pointers.push_back(nullptr);
}

QStringList watchdogArguments(const Run& run, qint64 graceSeconds)
{
    return {QStringLiteral("-c"), watchdogScript(ProcessTable::system()), QString::number(run.group),
            QString::number(graceSeconds), QString::fromLatin1(run.mark)};
}

std::optional<qint64> startTime(pid_t pid)
{
    const std::optional<ProcessTable::Process> process = ProcessTable::system().find(pid);
    if (!process)
        return std::nullopt;
    return process->start;
}

QList<pid_t> members(pid_t group, qint64 notBefore)
{
    if (group <= 0)
        return {};
    return living(Run{group, notBefore, {}});
}

bool signal(pid_t group, int signal)
{
    return group > 1 && ::kill(-group, signal) == 0;
}

void becomeLeader()
{
    ::setsid();
}

void becomeLeaderEndedWith(pid_t parent)
{
    becomeLeader();
#ifdef Q_OS_LINUX
    // The first word to the backend should the app die without its shutdown; the watchdog
    // follows it up for the whole run (and is all there is on the Mac).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::raise(SIGTERM);
#else
    Q_UNUSED(parent);
#endif
}

} // namespace ProcessGroup
