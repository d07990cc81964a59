// The process table as macOS gives it through sysctl. Only plain BSD calls: this file is
// built on the Mac alone (docs/macos.md says what to try there).
#include <QtGlobal>
#ifdef Q_OS_MACOS

#include "platform/ProcessTable.h"

#include <cerrno>
#include <csignal>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {
ProcessTable::Process fromKernel(const kinfo_proc& info)
{
    ProcessTable::Process process;
    process.pid = info.kp_proc.p_pid;
    process.group = info.kp_eproc.e_pgid;
    // Microseconds since the epoch.
    process.start = qint64(info.kp_proc.p_starttime.tv_sec) * 1000000 + info.kp_proc.p_starttime.tv_usec;
    process.owner = info.kp_eproc.e_ucred.cr_uid;
    process.ended = info.kp_proc.p_stat == SZOMB;
    return process;
}

// The processes that KERN_PROC selects with `what` and `value`.
std::vector<kinfo_proc> kernelList(int what, int value)
{
    int name[4] = {CTL_KERN, KERN_PROC, what, value};
    // Processes that start between asking the size and reading the list need room; when
    // still too many came, ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t size = 0;
        if (::sysctl(name, 4, nullptr, &size, nullptr, 0) != 0)
            return {};
        std::vector<kinfo_proc> list(size / sizeof(kinfo_proc) + 32);
        size = list.size() * sizeof(kinfo_proc);
        if (::sysctl(name, 4, list.data(), &size, nullptr, 0) == 0) {
            list.resize(size / sizeof(kinfo_proc));
            return list;
        }
        if (errno != ENOMEM)
            return {};
    }
    return {};
}

// The kernel gives at most kern.argmax bytes of arguments and environment; more is never
// read whatever it says.
constexpr int areaLimit = 8 * 1024 * 1024;

class MacTable final : public ProcessTable {
public:
    QList<Process> own() const override
    {
        QList<Process> processes;
        for (const kinfo_proc& info : kernelList(KERN_PROC_UID, int(::getuid())))
            processes << fromKernel(info);
        return processes;
    }

    std::optional<Process> find(pid_t pid) const override
    {
        if (pid <= 0)
            return std::nullopt;
        const std::vector<kinfo_proc> list = kernelList(KERN_PROC_PID, int(pid));
        if (list.empty() || list.front().kp_proc.p_pid != pid)
            return std::nullopt;
        return fromKernel(list.front());
    }

    // Another process's environment can be read for this user's own processes.
    bool carries(pid_t pid, const QByteArray& entry) const override
    {
        int argmax = 0;
        size_t size = sizeof argmax;
        int maxName[2] = {CTL_KERN, KERN_ARGMAX};
        if (::sysctl(maxName, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0)
            return false;
        QByteArray area(qMin(argmax, areaLimit), '\0');
        int name[3] = {CTL_KERN, KERN_PROCARGS2, int(pid)};
        size = size_t(area.size());
        if (::sysctl(name, 3, area.data(), &size, nullptr, 0) != 0)
            return false;
        area.truncate(qsizetype(size));
        return MacProcesses::areaCarries(area, entry);
    }

    // There are no process handles on the Mac, so the check comes first and the signal
    // right after it, for the process with the start time seen in the listing. In between
    // the process would have to end, be reaped, and its number be handed to another
    // process of this user: the system gives numbers out in rising order and comes round
    // only after tens of thousands, far more than can start in that moment.
    bool signalCarrier(const Process& process, const QByteArray& entry, int signal) const override
    {
        if (!carries(process.pid, entry))
            return false;
        const std::optional<Process> now = find(process.pid);
        return now && !now->ended && now->start == process.start && now->owner == ::getuid()
            && ::kill(process.pid, signal) == 0;
    }

    QString watchdogMarked() const override { return MacProcesses::watchdogMarked(); }
};
} // namespace

const ProcessTable& ProcessTable::system()
{
    static const MacTable table;
    return table;
}

#endif
