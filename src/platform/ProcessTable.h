#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

// What the system tells about its processes, for ProcessGroup. One implementation per
// system: ProcessTableLinux.cpp reads /proc, ProcessTableMac.cpp asks sysctl. What is made
// of the answers (which processes belong to a run, what gets signalled and when) is
// ProcessGroup's own and the same everywhere.
class ProcessTable {
public:
    struct Process {
        pid_t pid = 0;
        pid_t group = 0;
        // When it started, in the system's own unit: only ever compared with another
        // start on the same system. With the pid it names one process for good.
        qint64 start = 0;
        uid_t owner = 0;
        bool ended = false; // a zombie: ended, not yet reaped
    };

    virtual ~ProcessTable() = default;

    // This user's processes.
    virtual QList<Process> own() const = 0;
    // One process, of any user; none when there is no such process.
    virtual std::optional<Process> find(pid_t pid) const = 0;
    // Whether the environment `pid` was started with holds `entry` ("NAME=value") as one
    // whole variable. Read with a limit.
    virtual bool carries(pid_t pid, const QByteArray& entry) const = 0;
    // Sends `signal` to `process` only while it is still that process, this user's, and
    // carries `entry`, however the system lets that be made sure of.
    virtual bool signalCarrier(const Process& process, const QByteArray& entry, int signal) const = 0;
    // The watchdog's shell function `marked`: prints the pids of this user's processes
    // whose environment holds "$mark" as one whole variable.
    virtual QString watchdogMarked() const = 0;

    // The running system's table.
    static const ProcessTable& system();
};

// The parts of the Mac's table that need no Mac to run, so that they are tested here too.
namespace MacProcesses {
// Whether the environment in `area`, what sysctl KERN_PROCARGS2 gives for one process
// (argc, the executable's path, padding, the arguments, the environment; each text ends
// with NUL), holds `entry` as one whole variable. An argument never counts.
bool areaCarries(QByteArrayView area, QByteArrayView entry);
// `marked` over `ps -E`, which prints each process's environment after its arguments.
QString watchdogMarked();
} // namespace MacProcesses
