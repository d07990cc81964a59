#include "tailnet/Process.h"

#include "platform/Descriptors.h"
#include "platform/ProcessGroup.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Tailnet::detail {
namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> quitFlag{false};

// How often a blocked wait looks at the quit flag.
constexpr milliseconds slice{100};
// After SIGKILL, how long the pipe may stay open (held by something outside the group).
constexpr milliseconds pipeGrace{2000};

// argv for posix_spawn; the byte arrays stay alive as long as this object.
struct Argv {
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    Argv(const QString& program, const QStringList& args)
    {
        storage.push_back(QFile::encodeName(program));
        for (const QString& arg : args)
            storage.push_back(QFile::encodeName(arg));
        for (QByteArray& item : storage)
            pointers.push_back(item.data());
        pointers.push_back(nullptr);
    }
};

// Spawn attributes: default dispositions for the signals the app handles, nothing
// blocked, and a process group (or session) of the child's own.
struct Attributes {
    posix_spawnattr_t attr;
    explicit Attributes(short group)
    {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        if (group == POSIX_SPAWN_SETPGROUP)
            posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group));
    }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

struct Actions {
    posix_spawn_file_actions_t actions;
    Actions() { posix_spawn_file_actions_init(&actions); }
    ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

int statusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return WTERMSIG(raw);
    return -1;
}

int millisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::duration_cast<milliseconds>(when - Clock::now());
    return int(std::clamp(left, milliseconds(0), slice).count());
}
} // namespace

bool quitting()
{
    return quitFlag.load();
}

void beginQuitting()
{
    quitFlag.store(true);
}

Outcome execute(const QString& program, const QStringList& args, milliseconds limit, milliseconds grace,
                Output output, const Chunks& chunks, const std::function<bool()>& abandoned, qsizetype maxOutput)
{
    Outcome outcome;
    if (quitting())
        return outcome;

    // Standard output and standard error on pipes of their own: only the first is parsed.
    int outFds[2] = {-1, -1};
    int errFds[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* fd : {&outFds[0], &outFds[1], &errFds[0], &errFds[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    };
    Actions actions;
    if (output == Output::Read) {
        if (!closeOnExecPipe(outFds) || !closeOnExecPipe(errFds)) {
            closeAll();
            return outcome;
        }
        posix_spawn_file_actions_adddup2(&actions.actions, outFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions.actions, errFds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions.actions, STDOUT_FILENO, STDERR_FILENO);
    }
    Attributes attributes(POSIX_SPAWN_SETPGROUP);
    Argv argv(program, args);
    // A group of its own, and a mark that whatever it starts inherits: also a helper that
    // starts a session of its own ends with the call.
    const QByteArray mark = ProcessGroup::newMark();
    const ProcessGroup::MarkedEnvironment environment(mark);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv.storage.front().constData(), &actions.actions,
                                      &attributes.attr, argv.pointers.data(), environment.data());
    for (int* fd : {&outFds[1], &errFds[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (spawned != 0) {
        closeAll();
        return outcome;
    }
    outcome.started = true;

    // The child is reaped only after its output has ended and what it left has been
    // ended, so until then its pid (and its group id) cannot be reused and signalling the
    // group is safe.
    const ProcessGroup::Run run{pid, 0, mark};
    enum class Phase { Running, Terminated, Killed } phase = Phase::Running;
    const Clock::time_point deadline = Clock::now() + limit;
    Clock::time_point killAt{}, giveUpAt{};
    int readFds[2] = {outFds[0], errFds[0]};
    const auto closePipes = [&] {
        for (int& fd : readFds) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    };
    bool endNow = false;
    qsizetype received = 0;

    for (;;) {
        const Clock::time_point now = Clock::now();
        if (phase == Phase::Running
            && (now >= deadline || quitting() || endNow || outcome.overflowed || (abandoned && abandoned()))) {
            outcome.stopped = !endNow && !outcome.overflowed;
            if (grace.count() > 0) {
                ProcessGroup::terminate(run);
                phase = Phase::Terminated;
                killAt = now + grace;
            } else {
                ProcessGroup::signal(run, SIGKILL);
                phase = Phase::Killed;
                giveUpAt = now + pipeGrace;
            }
        }
        if (phase == Phase::Terminated && Clock::now() >= killAt) {
            ProcessGroup::signal(run, SIGKILL);
            phase = Phase::Killed;
            giveUpAt = Clock::now() + pipeGrace;
        }
        if (phase == Phase::Killed && Clock::now() >= giveUpAt)
            closePipes();

        const Clock::time_point next =
            phase == Phase::Running ? deadline : phase == Phase::Terminated ? killAt : giveUpAt;
        if (readFds[0] >= 0 || readFds[1] >= 0) {
            pollfd ready[2] = {{readFds[0], POLLIN, 0}, {readFds[1], POLLIN, 0}};
            const int polled = ::poll(ready, 2, millisecondsUntil(next));
            if (polled < 0 && errno != EINTR)
                closePipes();
            if (polled <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (readFds[i] < 0 || ready[i].revents == 0)
                    continue;
                char buffer[65536];
                const ssize_t n = ::read(readFds[i], buffer, sizeof buffer);
                if (n > 0) {
                    // Past the limit the answer is no answer: what came is dropped, the
                    // rest is only read away until the process has been ended.
                    if (outcome.overflowed)
                        continue;
                    received += n;
                    if (received > maxOutput) {
                        outcome.overflowed = true;
                        continue;
                    }
                    if (chunks && chunks(QByteArray(buffer, n), i == 1) && phase == Phase::Running)
                        endNow = true;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(readFds[i]);
                    readFds[i] = -1;
                }
            }
            continue;
        }

        siginfo_t ended{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && ended.si_pid == pid) {
            // Ended but not yet reaped, so its number still names the group: whatever it
            // left running, in the group or in a session of its own, ends with the call.
            ProcessGroup::endAll(ProcessGroup::ledBy(pid, mark), phase == Phase::Running ? grace : milliseconds(0));
            int raw = 0;
            pid_t reaped = -1;
            do
                reaped = ::waitpid(pid, &raw, 0);
            while (reaped < 0 && errno == EINTR);
            outcome.status = reaped == pid ? statusOf(raw) : -1;
            break;
        }
        if (waited < 0 && errno != EINTR) {
            // Reaped elsewhere: the status is unknown, and unknown is not success.
            outcome.status = -1;
            break;
        }
        std::this_thread::sleep_for(std::min(milliseconds(5), milliseconds(millisecondsUntil(next) + 1)));
    }
    return outcome;
}

std::optional<pid_t> spawnDetached(const QString& program, const QStringList& args, int outputFd)
{
    if (quitting())
        return std::nullopt;
    Actions actions;
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, outputFd, STDERR_FILENO);
#ifdef POSIX_SPAWN_SETSID
    Attributes attributes(POSIX_SPAWN_SETSID);
#else
    Attributes attributes(POSIX_SPAWN_SETPGROUP);
#endif
    Argv argv(program, args);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv.storage.front().constData(), &actions.actions, &attributes.attr,
                      argv.pointers.data(), environ) != 0)
        return std::nullopt;
    return pid;
}

} // namespace Tailnet::detail
