#include "tailnet/Tailnet.h"

#include "platform/Locations.h"
#include "platform/Files.h"
#include "tailnet/Process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Tailnet {
namespace {
// The daemon this run of the app started; main thread only. `pid` is absent when the
// start failed: the handle is kept anyway, so a failed start is not retried.
struct DaemonHandle {
    std::optional<pid_t> pid;
};
std::optional<DaemonHandle> daemon;

// The daemon's output is appended to logs/tailscale.log across runs; when that cannot
// be opened it goes to the null device.
int openDaemonLog()
{
    const QString logs = QDir(Locations::current().dataFolder).filePath(QStringLiteral("logs"));
    QDir().mkpath(logs);
    const QString log = QDir(logs).filePath(QStringLiteral("tailscale.log"));
    setAsideLargeLog(log, logLimit);
    const QByteArray path = QFile::encodeName(log);
    int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// The folder holds the daemon's node keys and its control socket: only the user may
// enter it, so no other local account can command the daemon.
void makePrivateFolder(const QString& folder)
{
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// True only when no daemon can be listening at `path`: nothing is there, or nothing
// accepts a connection on it. The tool would then try for about 2 s before saying so,
// with the app's start waiting. Anything less certain (a path too long for a socket
// address, a full backlog, no permission) is left to the tool.
bool nothingListens(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (native.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A listener with a full backlog would hold a blocking connect.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        && (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return refused;
}
} // namespace

bool daemonAlive()
{
    return daemonAlive(daemonProbeLimit);
}

bool daemonAlive(std::chrono::milliseconds limit)
{
    const auto tools = resourceTools();
    if (!tools || nothingListens(socketFile()))
        return false;
    // A probe still running at the limit is killed and counts as "no daemon answers".
    const detail::Outcome outcome = detail::execute(
        QDir(*tools).filePath(QStringLiteral("tailscale")),
        {QStringLiteral("--socket=") + socketFile(), QStringLiteral("status"), QStringLiteral("--json")}, limit,
        std::chrono::milliseconds(0), detail::Output::Discard);
    return outcome.started && outcome.status == 0;
}

void startDaemonIfNeeded()
{
    if (external())
        return;
    const auto tools = resourceTools();
    if (!tools)
        return;
    // A daemon left by an earlier run that still answers is reused, never doubled.
    if (daemon || daemonAlive())
        return;

    ::unlink(QFile::encodeName(socketFile()).constData());
    makePrivateFolder(QFileInfo(stateFile()).absolutePath());

    const int log = openDaemonLog();
    DaemonHandle handle;
    if (log >= 0) {
        handle.pid = detail::spawnDetached(QDir(*tools).filePath(QStringLiteral("tailscaled")),
                                           {QStringLiteral("--tun=userspace-networking"),
                                            QStringLiteral("--no-logs-no-support"), QStringLiteral("--socket"),
                                            socketFile(), QStringLiteral("--state"), stateFile()},
                                           log);
        ::close(log);  // the daemon holds its own copies
    }
    daemon = handle;
}

void stopDaemon()
{
    if (daemon && daemon->pid) {
        // Until it is reaped the pid is still ours, so the signal cannot reach a stranger.
        int raw = 0;
        if (::waitpid(*daemon->pid, &raw, WNOHANG) == 0)
            ::kill(*daemon->pid, SIGTERM);
    }
    daemon.reset();
}

namespace testing {
std::optional<qint64> daemonProcessId()
{
    if (daemon && daemon->pid)
        return qint64(*daemon->pid);
    return std::nullopt;
}

void forgetDaemon()
{
    daemon.reset();
}
} // namespace testing

} // namespace Tailnet
