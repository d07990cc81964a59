#include "platform/ProcessGroup.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
struct Stat {
    char state = '?';
    pid_t group = 0;
    qint64 start = 0;
};

// Parses /proc/<pid>/stat; the command name in parentheses may hold spaces and ")".
std::optional<Stat> readStat(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields after the name start at 3 (state); the group is field 5, the start 22.
    if (fields.size() < 20)
        return std::nullopt;
    Stat stat;
    stat.state = fields.at(0).isEmpty() ? '?' : fields.at(0).at(0);
    stat.group = static_cast<pid_t>(fields.at(2).toLongLong());
    stat.start = fields.at(19).toLongLong();
    return stat;
}

bool ownedByUs(pid_t pid)
{
    struct stat info {};
    return ::stat(QByteArray("/proc/" + QByteArray::number(pid)).constData(), &info) == 0 && info.st_uid == ::getuid();
}

// The kernel keeps a program's arguments and environment under 6 MiB together; reading
// stops beyond that whatever a process shows.
constexpr qint64 environmentLimit = 8 * 1024 * 1024;

// Whether the environment `pid` was started with holds `entry` ("NAME=value") as one whole
// variable. Read in slices, never whole.
bool carries(pid_t pid, const QByteArray& entry)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/environ";
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Variables are separated by NUL bytes; the first has none before it.
    const QByteArray needle = QByteArray(1, '\0') + entry + QByteArray(1, '\0');
    QByteArray window(1, '\0');
    char slice[16384];
    qint64 total = 0;
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd, slice, sizeof slice);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            found = (window + '\0').contains(needle);
            break;
        }
        window.append(slice, n);
        total += n;
        if (window.contains(needle)) {
            found = true;
            break;
        }
        if (total > environmentLimit)
            break;
        window = window.right(needle.size() - 1);
    }
    ::close(fd);
    return found;
}

// The watchdog's program. $0 is the group, $1 the grace period in seconds, $2
// "KORVELA_RUN=<mark>" (an argument: the watchdog's own environment never carries it).
const QString watchdogScript = QStringLiteral(
    "read -r _ && exit 0\n"
    "group=$0 n=$1 mark=$2\n"
    "marked() { for f in $(grep -lzxF \"$mark\" /proc/[0-9]*/environ 2>/dev/null); do\n"
    "  [ -O \"$f\" ] && { f=${f#/proc/}; echo \"${f%/environ}\"; }; done; }\n"
    "end() { kill \"-$1\" \"-$group\" 2>/dev/null; p=$(marked); [ -z \"$p\" ] || kill \"-$1\" $p 2>/dev/null; }\n"
    "end TERM\n"
    "while [ \"$n\" -gt 0 ] && { kill -0 \"-$group\" 2>/dev/null || [ -n \"$(marked)\" ]; }; do sleep 1; n=$((n - 1)); done\n"
    "end KILL\n"
    "exit 0\n");

QByteArray markEntry(const QByteArray& mark)
{
    return QByteArray(ProcessGroup::markVariable) + '=' + mark;
}

struct Found {
    pid_t pid = 0;
    bool inGroup = false; // else found by its mark
};

// One pass over /proc for the living processes of this user that belong to `run`.
QList<Found> scan(const ProcessGroup::Run& run)
{
    QList<Found> found;
    if (run.group <= 0 && run.mark.isEmpty())
        return found;
    const QByteArray entry = markEntry(run.mark);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&number));
        if (!number || pid <= 0)
            continue;
        const std::optional<Stat> stat = readStat(pid);
        if (!stat || stat->state == 'Z' || stat->state == 'X' || !ownedByUs(pid))
            continue;
        if (run.group > 0 && stat->group == run.group && stat->start >= run.start)
            found << Found{pid, true};
        else if (!run.mark.isEmpty() && carries(pid, entry))
            found << Found{pid, false};
    }
    return found;
}

// A handle on one process that stays with it: once it has ended, its number may go to
// someone else, but the handle never does.
int openHandle(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool signalThrough(int handle, int signal)
{
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
#else
    return false;
#endif
}

// Signals `pid` only while it still carries `entry`.
bool signalMarked(pid_t pid, const QByteArray& entry, int signal)
{
    const int handle = openHandle(pid);
    if (handle < 0) {
        // A kernel without process handles (before Linux 5.3): checked just before.
        return errno == ENOSYS && carries(pid, entry) && ownedByUs(pid) && ::kill(pid, signal) == 0;
    }
    // Checked after the handle was taken: if the number has gone to another process since,
    // that one does not carry the mark, and the handle reaches only the one that ended.
    const bool reached = carries(pid, entry) && ownedByUs(pid) && signalThrough(handle, signal);
    ::close(handle);
    return reached;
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

QList<pid_t> living(const Run& run)
{
    QList<pid_t> pids;
    for (const Found& process : scan(run))
        pids << process.pid;
    return pids;
}

bool signal(const Run& run, int signal)
{
    const QList<Found> found = scan(run);
    bool reached = false;
    // Only while a member lives: the number of an empty group may go to someone else.
    if (std::any_of(found.cbegin(), found.cend(), [](const Found& f) { return f.inGroup; }))
        reached = ProcessGroup::signal(run.group, signal);
    const QByteArray entry = markEntry(run.mark);
    for (const Found& process : found)
        if (!process.inGroup)
            reached = signalMarked(process.pid, entry, signal) || reached;
    return reached;
}

QStringList watchdogArguments(const Run& run, qint64 graceSeconds)
{
    return {QStringLiteral("-c"), watchdogScript, QString::number(run.group), QString::number(graceSeconds),
            QString::fromLatin1(markEntry(run.mark))};
}

std::optional<qint64> startTime(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::optional<Stat> stat = readStat(pid);
    if (!stat)
        return std::nullopt;
    return stat->start;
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

} // namespace ProcessGroup
