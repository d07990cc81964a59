#pragma once

#include "platform/ProcessGroup.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QDeadlineTimer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <sys/types.h>

// Starts the backend as a child process, appends its output to the log, stops it with
// a grace period and, when it ends by itself, says why in one Russian line.
//
// The backend leads a process group of its own and carries a fresh mark in its
// environment, so whatever it starts is ended with it, also what starts a session of its
// own. Its pid, start time and mark are kept in `recordFile()` while it runs: a start after
// a run that died ends the processes that carry that run's mark first, and nothing else.
// A small watchdog ends them should the app die without stopping the backend.
// A backend that ends by itself is started again after a growing pause, a few times at
// most (`restarts`); a stop that was asked for is never undone.
// Main thread only.
class Server : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds stopGrace{25000};

    // Starting the backend again after it ended by itself: the first pause `firstPause`,
    // each later one twice the one before (at most `longestPause`), and at most `most`
    // restarts within `window`; past that it stays stopped with its reason.
    struct Restarts {
        std::chrono::milliseconds firstPause{1000};
        std::chrono::milliseconds longestPause{60000};
        int most = 5;
        std::chrono::milliseconds window{600000};
        // The pause before the next restart when `recent` restarts fall within the
        // window; none when no more are allowed.
        std::optional<std::chrono::milliseconds> pause(int recent) const;
    };

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Launches the backend. What an earlier run left (its group still ending) is ended
    // first; the launch then follows from the event loop, and `starting()` meanwhile.
    // A restart still waiting for its pause is called off: this start replaces it, and
    // the count of restarts begins anew.
    void start();
    // Asks the backend's group to end and returns at once; `stopped` follows once the
    // group is gone (the kill signal after `grace`). A restart still waiting for its pause
    // is called off for good.
    void beginStop();
    void beginStop(std::chrono::milliseconds grace);
    // The same, waiting for it (the main loop keeps running).
    void stop();
    void stop(std::chrono::milliseconds grace);

    bool running() const;
    // Waiting for an earlier run's leftovers to end before launching; a stop calls it off.
    bool starting() const { return startInProgress; }
    // Between beginStop and `stopped`.
    bool stopping() const { return stopInProgress; }
    // Stopped because a stop was asked for, not started since.
    bool stoppedOnRequest() const { return stoppingOnPurpose && !running() && !startInProgress; }
    // The backend ended by itself and is started again once the pause is over; `failure`
    // holds why it ended.
    bool restarting() const { return restartTimer.isActive(); }
    // When the backend was last started again by itself; none after a start or stop
    // that was asked for.
    const std::optional<QDateTime>& restartedAfterFailure() const { return restartedAt; }
    bool healthy() const { return isHealthy; }
    const std::optional<QString>& failure() const { return failureText; }
    QProcess* process() const { return child; }
    // The backend's process group while it (or anything it started) lives; 0 otherwise.
    pid_t group() const { return run.group; }

    // How long the backend may take to end before it is killed; tests shorten it.
    std::chrono::milliseconds grace = stopGrace;
    // None unless set: the app sets its own (AppSettings), tests theirs.
    Restarts restarts{.most = 0};

    // GET /health with a 2-second limit; `done` gets true only for status 200 and is
    // called on the main thread after `healthy` has been updated.
    void checkHealth(std::function<void(bool)> done);

    // Why the backend ended, from what this run wrote to the log: the log from byte
    // `logStart` on, at most its last 4000 characters.
    static QString explain(int status, qint64 logStart = 0);

    // "backend.pid" in the data folder: "{pid} {start time} {mark}" of the running backend.
    static QString recordFile();

signals:
    // The backend ended without being asked to; `restarting()` says whether it is
    // started again.
    void endedByItself();
    // A stop has ended the whole group.
    void stopped();

private:
    void beginStart();
    void restartAfterFailure();
    void forgetRestarts();
    void onFinished(QProcess* ended, int status);
    void endGroup(std::chrono::milliseconds grace);
    void checkGroup();
    void groupGone();
    void launch();
    // Begins ending what an earlier run left; false when nothing is left to wait for.
    bool endLeftovers();
    void checkLeftovers();
    void startWatchdog();
    void dismissWatchdog();

    QPointer<QProcess> child;
    QPointer<QProcess> watchdog;
    // The running backend's group and mark; empty once all of it has ended.
    ProcessGroup::Run run;
    qint64 logStart = 0; // where this run's output begins; -1 without a log
    bool stoppingOnPurpose = false;
    bool stopInProgress = false;
    // Waiting for what an earlier run left before launching.
    bool startInProgress = false;
    // An earlier run being ended: our own backend's that ended by itself, or the processes
    // that carry the mark in the record of a run that died.
    struct Leftover {
        ProcessGroup::Run run;
        bool own = false;
        bool killed = false;
        QDeadlineTimer deadline;
    };
    std::optional<Leftover> leftover;
    QTimer leftoverPoll;
    bool isHealthy = false;
    std::optional<QString> failureText;
    QTimer killTimer;
    QTimer groupPoll;
    QTimer restartTimer;
    // The restarts after failures still within the window, oldest first.
    std::vector<std::chrono::steady_clock::time_point> recentRestarts;
    std::optional<QDateTime> restartedAt;
};
