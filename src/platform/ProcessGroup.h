#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <chrono>
#include <optional>
#include <vector>
#include <sys/types.h>

class ProcessTable;

// The processes of one run of the backend. The backend leads a process group of its own,
// so whatever it forks is in that group; and it carries a mark in its environment that
// everything it starts inherits, so what leaves the group or starts a session of its own
// is found as well. What the system tells about its processes comes from ProcessTable
// (/proc on Linux, sysctl on the Mac); which of them are a run's, and what is signalled
// when, is decided here alike for both.
namespace ProcessGroup {

// The environment variable that carries a run's mark: "KORVELA_RUN=<mark>".
inline constexpr char markVariable[] = "KORVELA_RUN";

// A fresh mark: 32 hexadecimal digits from the system's random source.
QByteArray newMark();
// Whether `text` has the shape of a mark (a record from an older version has none).
bool isMark(const QByteArray& text);

// One run: its group, where the group is known to be ours, and its mark.
struct Run {
    pid_t group = 0;   // 0: only the mark tells what is ours
    qint64 start = 0;  // the leader's start; members that started earlier are not ours
    QByteArray mark;   // empty: only the group
    // Where the system's start times never go back (Linux counts from boot): processes
    // that started before this cannot carry the mark, so their environment is not read.
    // 0: every process is looked at.
    qint64 markedFrom = 0;
};

// The living processes of this user that belong to `run`: members of its group that
// started no earlier than its leader, and every process whose environment holds its
// mark exactly. Processes that already ended (zombies) do not count.
QList<pid_t> living(const Run& run);
// The same, as `table` shows the processes.
QList<pid_t> living(const Run& run, const ProcessTable& table);

// The run that `leader` (a process that leads a group of its own, not yet reaped) began
// with `mark`: its group and start, and what is looked at for the mark narrowed where
// the system allows (markedFrom).
Run ledBy(pid_t leader, const QByteArray& mark);

// Sends `signal` to the run's group (while a member lives) and to every process with its
// mark, each only while it is still the process found with the mark (on Linux through a
// handle taken before the mark is checked; ProcessTable::signalCarrier). False when none
// was reached.
bool signal(const Run& run, int signal);
// Asks the run to end: SIGCONT first, so that a process stopped meanwhile (SIGSTOP, a
// debugger, a frozen container) acts on the termination signal that follows instead of
// holding it until the kill signal. False when none was reached.
bool terminate(const Run& run);
// Ends whatever of `run` still lives: the termination as above, the kill signal after
// `grace` while any is left, and a short wait for that. Blocks its thread (it polls the
// process table); returns at once, after one look, when nothing is left. True when none
// is left.
bool endAll(const Run& run, std::chrono::milliseconds grace);

// This process's environment with the mark variable set to `mark` (an earlier value
// dropped), as execve and posix_spawn take it. Everything the child starts inherits it.
class MarkedEnvironment {
public:
    explicit MarkedEnvironment(const QByteArray& mark);
    char* const* data() const { return pointers.data(); }

private:
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
};

// The arguments for /bin/sh of a watchdog over `run`: it waits on its standard input,
// and a line there dismisses it. The end of its input means the app died without ending
// the run (nothing else holds the pipe): then it sends the group and every process that
// carries the mark the termination signal, and the kill signal after `graceSeconds`
// while any of them lives.
QStringList watchdogArguments(const Run& run, qint64 graceSeconds);

// When `pid` started, in the system's own unit (ProcessTable::Process::start); none when
// there is no such process. Together with the pid it names one process for good.
std::optional<qint64> startTime(pid_t pid);

// The living members of group `group` that belong to this user and started no earlier
// than `notBefore`; processes that already ended (zombies) do not count.
QList<pid_t> members(pid_t group, qint64 notBefore = 0);

// Sends `signal` to the whole group; false when no member was reached.
bool signal(pid_t group, int signal);

// Put into a child (after fork, before exec): makes it the leader of a new session and
// process group. Only async-signal-safe calls.
void becomeLeader();
// The same, and where the system can tell a child that its parent died (Linux), the
// termination signal follows once `parent` (the app) has ended, also right away when it
// already has. Elsewhere the watchdog alone covers an app that dies.
void becomeLeaderEndedWith(pid_t parent);

} // namespace ProcessGroup
