#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

// The private network: where the Tailscale tool and daemon are, one call of the tool
// with a time limit, the serial work queue, the app's own daemon and the network state.
// Nothing here shows anything; callers word the outcome.
namespace Tailnet {

// ---- tools ----

// dataFolder/tailscale/state and dataFolder/tailscale/socket.
QString stateFile();
QString socketFile();
// resourcesFolder/tailscale, present only when it holds an executable "tailscaled".
std::optional<QString> resourceTools();
// Where an installed client may be, most preferred first (the platform profile's list).
QStringList installed();
// The first entry of installed() that is an executable file right now.
std::optional<QString> external();
// external(), else the tool next to the private daemon, else none.
std::optional<QString> cli();
// Empty with an installed client (it talks to its own daemon); else "--socket" socketFile().
QStringList socketArguments();

// ---- running the tool ----

struct Result {
    int status;
    QString output;
};

// Runs the tool once with socketArguments() + args; standard output and error arrive as
// one text. At the limit the tool gets the termination signal (the kill signal a few
// seconds later if it ignores that). `status` is the exit code, or the signal number
// when a signal ended it; 127 with empty output when nothing could be started; `output`
// is empty when it is not UTF-8. Blocks the calling thread; keeps no shared state.
Result run(const QStringList& args, int timeoutSeconds = 20);

// ---- the queue "ru.korvela.tailnet" ----

namespace detail {
// Queues a task on the one worker thread; tasks run strictly in submission order.
void enqueue(std::function<void()> task);
// Posts `call` to the main thread; it runs only if `receiver` is still alive there.
void deliver(QPointer<QObject> receiver, std::function<void()> call);
} // namespace detail

// Runs `work` on the queue, then `done` with its result on the main thread. `done` is
// dropped when `receiver` is gone by then (a null receiver: `done` is never called).
// Returns at once. Call it from the main thread.
template <typename T>
void async(QObject* receiver, std::function<T()> work, std::function<void(T)> done)
{
    QPointer<QObject> guard(receiver);
    detail::enqueue([guard, work = std::move(work), done = std::move(done)]() mutable {
        T result = work();
        detail::deliver(guard, [done = std::move(done), result = std::move(result)]() mutable {
            if (done)
                done(std::move(result));
        });
    });
}

// The same for work without a result.
void async(QObject* receiver, std::function<void()> work, std::function<void()> done = {});

// ---- the app's own daemon ----

// How long the start-up probe may take before it counts as "no daemon answers".
inline constexpr std::chrono::milliseconds daemonProbeLimit{5000};

// Starts the private daemon unless an installed client is present, the resources lack
// it, this run already started one, or one already answers on the socket. Main thread.
void startDaemonIfNeeded();
// Whether a daemon answers "status" on socketFile() within daemonProbeLimit.
bool daemonAlive();
bool daemonAlive(std::chrono::milliseconds limit);
// Sends the daemon this run started the termination signal; does not wait.
void stopDaemon();

// ---- network state ----

struct State {
    bool installed = false;
    bool connected = false;
    std::optional<QString> name;
    bool serving = false;

    // "http://{name}:{backend port}" when name is present.
    std::optional<QString> address() const;
    bool operator==(const State&) const = default;
};

// Asks the client afresh: "status --json", then "serve status". Blocks up to about
// 40 seconds; run it through async(). Never fails: every failure is a state.
State state();

// ---- seams for tests ----
namespace testing {
// Replaces installed() with `paths`; none restores the platform profile's list.
void setInstalledPaths(std::optional<QStringList> paths);
// The process id of the daemon this run started, if it did start one.
std::optional<qint64> daemonProcessId();
// Forgets the daemon handle without stopping it, as a run that ended abnormally would.
void forgetDaemon();
} // namespace testing

} // namespace Tailnet
