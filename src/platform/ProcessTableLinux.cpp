// The process table as Linux shows it under /proc.
#include <QtGlobal>
#ifndef Q_OS_MACOS

#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Parses /proc/<pid>/stat; the command name in parentheses may hold spaces and ")".
std::optional<ProcessTable::Process> readStat(pid_t pid)
{
    const QByteArray folder = "/proc/" + QByteArray::number(pid);
    QFile file(QString::fromLatin1(folder + "/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields after the name start at 3 (state); the group is field 5, the start 22 (in
    // clock ticks since boot).
    if (fields.size() < 20)
        return std::nullopt;
    // The folder belongs to the process's owner.
    struct stat info {};
    if (::stat(folder.constData(), &info) != 0)
        return std::nullopt;
    const char state = fields.at(0).isEmpty() ? '?' : fields.at(0).at(0);
    ProcessTable::Process process;
    process.pid = pid;
    process.group = static_cast<pid_t>(fields.at(2).toLongLong());
    process.start = fields.at(19).toLongLong();
    process.owner = info.st_uid;
    process.ended = state == 'Z' || state == 'X';
    return process;
}

// The kernel keeps a program's arguments and environment under 6 MiB together; reading
// stops beyond that whatever a process shows.
constexpr qint64 environmentLimit = 8 * 1024 * 1024;

// Whether /proc/<pid>/environ holds `entry` as one whole variable. Read in slices, never
// whole.
bool environmentHolds(pid_t pid, const QByteArray& entry)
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

class LinuxTable final : public ProcessTable {
public:
    QList<Process> own() const override
    {
        QList<Process> processes;
        const uid_t user = ::getuid();
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& name : entries) {
            bool number = false;
            const pid_t pid = static_cast<pid_t>(name.toInt(&number));
            if (!number || pid <= 0)
                continue;
            if (const std::optional<Process> process = readStat(pid); process && process->owner == user)
                processes << *process;
        }
        return processes;
    }

    std::optional<Process> find(pid_t pid) const override { return pid > 0 ? readStat(pid) : std::nullopt; }

    bool carries(pid_t pid, const QByteArray& entry) const override { return environmentHolds(pid, entry); }

    bool signalCarrier(const Process& process, const QByteArray& entry, int signal) const override
    {
        const auto stillOurs = [&] {
            const std::optional<Process> now = readStat(process.pid);
            return now && now->owner == ::getuid() && environmentHolds(process.pid, entry);
        };
        const int handle = openHandle(process.pid);
        if (handle < 0) {
            // A kernel without process handles (before Linux 5.3): checked just before.
            return errno == ENOSYS && stillOurs() && ::kill(process.pid, signal) == 0;
        }
        // Checked after the handle was taken: if the number has gone to another process
        // since, that one does not carry the mark, and the handle reaches only the one that
        // ended.
        const bool reached = stillOurs() && signalThrough(handle, signal);
        ::close(handle);
        return reached;
    }

    QString watchdogMarked() const override
    {
        return QStringLiteral(
            "marked() { for f in $(grep -lzxF \"$mark\" /proc/[0-9]*/environ 2>/dev/null); do\n"
            "  [ -O \"$f\" ] && { f=${f#/proc/}; echo \"${f%/environ}\"; }; done; }\n");
    }
};
} // namespace

const ProcessTable& ProcessTable::system()
{
    static const LinuxTable table;
    return table;
}

#endif
