// The process table as Linux shows it under /proc.
#include <QtGlobal>
#ifndef Q_OS_MACOS

#include "platform/ProcessTable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Parses /proc/<pid>/stat; the command name in parentheses may hold spaces and ")". Read
// with plain calls into a buffer on the stack: a look at the whole table reads this for
// every process, after every network tool call too, so it must cost little.
std::optional<ProcessTable::Process> readStat(pid_t pid)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char line[1024];
    ssize_t size = -1;
    do
        size = ::read(fd, line, sizeof line - 1);
    while (size < 0 && errno == EINTR);
    // The file belongs to the process's owner, as its folder does.
    struct stat info {};
    const bool owned = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (size <= 0 || !owned)
        return std::nullopt;
    line[size] = '\0';
    const char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ')
        return std::nullopt;
    // Fields after the name start at 3 (state); the group is field 5, the start 22 (in
    // clock ticks since boot).
    const char* at = close + 2;
    const char state = *at;
    qint64 group = -1;
    qint64 start = -1;
    for (int field = 3; *at && field <= 22; ++field) {
        if (field == 5 || field == 22) {
            char* after = nullptr;
            const long long value = std::strtoll(at, &after, 10);
            if (after == at)
                return std::nullopt;
            (field == 5 ? group : start) = value;
        }
        at = std::strchr(at, ' ');
        if (!at)
            break;
        ++at;
    }
    if (group < 0 || start < 0)
        return std::nullopt;
    ProcessTable::Process process;
    process.pid = pid;
    process.group = static_cast<pid_t>(group);
    process.start = start;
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
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return processes;
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            if (const std::optional<Process> process = readStat(static_cast<pid_t>(pid)); process && process->owner == user)
                processes << *process;
        }
        ::closedir(proc);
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
