#pragma once

#include "enroll/Enroll.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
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

namespace detail {
struct Invocation {
    QString program;
    QStringList arguments;  // socketArguments() + the caller's
};
// What runs for one call with `args`; none without any tool.
std::optional<Invocation> invocation(const QStringList& args);
// Keeps the approval link a tool printed, for approvalLink().
void noteApprovalLink(const QUrl& link);
} // namespace detail

struct Result {
    int status;
    // Both streams in the order they came: what the user may be shown.
    QString output;
    // Standard output alone: the only text that is parsed (warnings go to standard error).
    QString standardOutput;
};

// Sees all output so far after each piece; true ends the tool at once.
using Enough = std::function<bool(const QString& soFar)>;

// Runs the tool once with socketArguments() + args. At the limit the tool gets the
// termination signal (the kill signal a few seconds later if it ignores that). `status`
// is the exit code, or the signal number when a signal ended it; 127 with empty output
// when nothing could be started; a text is empty when it is not UTF-8. A tool that says
// more than any sound answer holds (both streams together) is ended as at its limit and
// counts as failed: -1 with empty texts. With `enough` the output is watched while the
// tool runs. Blocks the calling thread; keeps no shared state.
Result run(const QStringList& args, int timeoutSeconds = 20, const Enough& enough = {});

// The client refuses the desktop user (not its operator) any change of its settings.
bool accessDenied(const QString& output);
// What the user runs once so that the client takes commands from them.
inline constexpr char operatorCommand[] = "sudo tailscale set --operator=$USER";
// The tool's text for the user: version warnings dropped, trimmed.
QString toolText(const QString& output);
// An alert's text that shows the tool's own words: `what` first, a Russian sentence that
// says what failed, then the tool's text (toolText, at most a few lines' worth, as
// plainText) after a blank line; `what` alone when the tool said nothing.
QString toolFailure(const QString& what, const QString& output);
// The coordination server the client uses ("debug prefs"), none when unreadable.
std::optional<QString> controlURL();
// Whether two coordination-server addresses name the same server.
bool sameServer(const QString& a, const QString& b);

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
// Whether a daemon answers "status" on socketFile() within daemonProbeLimit. The tool
// is not started while nothing listens on the socket.
bool daemonAlive();
bool daemonAlive(std::chrono::milliseconds limit);
// Sends the daemon this run started the termination signal; does not wait.
void stopDaemon();

// ---- network state ----

// Where the client stands, from its "BackendState".
enum class Client {
    SignedOut,      // "NeedsLogin" (also after a key expiry), or a state this app does not know
    Starting,       // "Starting" or "NoState": signed in, the connection is being made
    NeedsApproval,  // "NeedsMachineAuth": signed in, the network's administrator must approve
    Stopped,        // "Stopped": signed in, switched off
    Running,        // "Running": in the network
};

struct State {
    bool installed = false;
    // Running in the private network.
    bool connected = false;
    // What other devices of the network reach this computer by: its full name without the
    // trailing "." when the network gives names with a domain, else the address the network
    // assigned ("100.x.y.z", or "[fd7a:…]"). Present only while connected.
    std::optional<QString> name;
    bool serving = false;
    // False when the client is there but its state could not be read (it did not answer
    // in time, its daemon is not running, or it answered something else): whether the
    // computer is signed in or published is then unknown, not "no".
    bool known = true;
    Client client = Client::SignedOut;
    // False when "serve status" gave no answer (as in every state but running): `serving`
    // is then unknown, and a publication may still be kept for when the client runs.
    bool servingKnown = true;
    // `name` is the assigned address: the network gives no names others can resolve.
    bool byAddress = false;

    // "http://{name}:{backend port}" when name is present.
    std::optional<QString> address() const;
    bool operator==(const State&) const = default;
};

// Asks the client afresh: "status --json", then "serve status" (which fails while the
// client is not running). Blocks up to about 40 seconds; run it through async(). Never
// fails: every failure is a state.
State state();

// The approval link the tool printed last in this run (a sign-in or a join into a
// network whose administrator approves new computers), if any.
std::optional<QUrl> approvalLink();
void forgetApprovalLink();

// ---- sign-in and joining ----

// How long sign-in waits for the tool to print its link.
inline constexpr std::chrono::milliseconds loginWatchdog{15000};

// The text split at whitespace and line breaks, empty words dropped.
QStringList words(const QString& text);
// The word as a link when it begins with "https://" and is a valid URL with a host.
std::optional<QUrl> httpsLink(const QString& word);

// How a sign-in began.
struct SignInOutcome {
    enum class Kind {
        Link,          // `link` is the page to open in the browser
        Done,          // the tool ended at once without a link (already signed in): check the connection
        Failed,        // `reason` says why, in Russian
        AccessDenied,  // the desktop user may not change the client's settings
        Approval,      // signed in already; the network's administrator must approve the
                       // computer: `link` is the page the tool names for that, if any
    };
    Kind kind = Kind::Failed;
    std::optional<QUrl> link;
    QString reason;
};

// The reason given when the tool is missing, does not start, or says nothing in time.
QString noAnswerReason();

// The words the tool prints before the page where the administrator approves a computer.
bool announcesApproval(const QString& line);

namespace detail {
struct SignIn;
}
// A sign-in under way. Its tool runs until the user has finished in the browser (and the
// computer is approved, where the network asks for that), until the sign-in fails, or
// until giveUp(). Copies share the one sign-in; an empty handle does nothing.
class SignInHandle {
public:
    SignInHandle() = default;
    explicit SignInHandle(std::shared_ptr<detail::SignIn> signIn)
        : signIn(std::move(signIn))
    {
    }
    // Ends the tool (with everything it started in its process group) and drops what the
    // sign-in would still deliver. Any thread.
    void giveUp() const;
    // The tool has ended, or nothing was started.
    bool over() const;

private:
    std::shared_ptr<detail::SignIn> signIn;
};

// Starts the tool's interactive sign-in ("up"; with a non-empty `server` also
// "--login-server" server "--reset") and reads its output while it runs. `done` is
// called exactly once, on the main thread, unless `receiver` is gone by then or the
// sign-in was given up. A link is the first "https://" word, or an "http://" word on the
// plain-HTTP own server given; the link after the tool's approval words is the
// administrator's page, never opened as a sign-in (approvalLink() keeps it). Refusals
// that name the flag the tool wants ("--reset", "--force-reauth") are retried with it at
// once; one that asks for a logout is retried once after logout(). Without a link within
// `watchdog` the sign-in has failed, and its tool is ended. Call it on the main thread;
// returns at once.
SignInHandle login(QObject* receiver, const std::optional<QString>& server, std::function<void(SignInOutcome)> done,
                   std::chrono::milliseconds watchdog = loginWatchdog);

// How a join with a code ended; the key ring follows `verdict`.
struct JoinOutcome {
    enum class Verdict {
        Joined,        // in the code's network, or signed in there and waiting for the
                       // administrator's approval (approvalLink())
        Rejected,      // the network refused the key (used, expired, revoked, invalid): it is spent
        Undecided,     // no verdict on the key (time limit, no tool, other failure)
        AccessDenied,  // the desktop user may not change the client's settings
    };
    Verdict verdict = Verdict::Undecided;
    // For the user; empty when joined.
    QString message;
};

// Joins the network with an enrollment code's pre-authentication key, handed to the tool
// in a private file that is removed when the call ends. Blocks up to about five
// minutes; run it through async(). Each tool call may take `limitSeconds`.
inline constexpr int joinLimitSeconds = 120;
JoinOutcome connect(const Enroll::Payload& payload, int limitSeconds = joinLimitSeconds);
// Removes key files that a run which died left behind. Called once at start-up.
void removeLeftoverKeyFiles();
// The private folder of the key files.
QString keyFolder();

// The user's message for the output of a join that failed: the key was invalid,
// expired or used, the coordination server did not answer in time, or the tool's own
// words after a Russian sentence.
QString joinFailure(const QString& output);
// The user's message when no Tailscale tool is there to join with.
QString noToolFailure();

// How a call that changes the client's settings ended.
struct Change {
    enum class Outcome {
        Done,          // the tool says it is done
        AccessDenied,  // the client refused the desktop user (accessDenied)
        Failed,        // any other end: an error, no answer in time, no tool
    };
    Outcome outcome = Outcome::Failed;
    // What the tool said, both streams; for the user only through toolFailure().
    QString output;
};

// "logout". Blocks up to 20 seconds.
Change logout();

// ---- publishing the backend ----

// Publishes the backend over HTTPS, or over plain HTTP when HTTPS is unavailable, and
// remembers which in the preference "remoteScheme". A call counts only when "serve
// status" then shows the backend. None on success, otherwise what the HTTPS call said
// (possibly nothing), for the caller to word. A network where publishing is not enabled
// ends the call as soon as the tool says so. Blocks up to about four minutes; run it
// through async().
std::optional<QString> startServing();
// Withdraws both publications; done when each call withdrew its publication or found
// none to withdraw. Blocks up to about 40 seconds.
Change stopServing();
// The scheme of the last successful publication: "https" or "http"; "https" before any.
QString scheme();

// ---- seams for tests ----
namespace testing {
// Replaces installed() with `paths`; none restores the platform profile's list.
void setInstalledPaths(std::optional<QStringList> paths);
// The process id of the daemon this run started, if it did start one.
std::optional<qint64> daemonProcessId();
// Forgets the daemon handle without stopping it, as a run that ended abnormally would.
void forgetDaemon();
// Sign-ins whose attempts are still running (their tool, or the wait to start one).
int signInsRunning();
} // namespace testing

} // namespace Tailnet
