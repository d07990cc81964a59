#pragma once

#include "platform/ProcessGroup.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QDeadlineTimer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include <sys/types.h>

// Starts the backend as a child process, appends its output to the log, stops it with
// a grace period and, when it ends by itself, says why in one Russian line.
//
// The backend leads a process group of its own and carries a fresh mark in its
// environment, so whatever it starts is ended with it, also what starts a session of its
// own. Its pid, start time and mark are kept in `recordFile()` while it runs: a start after
// a run that died ends the processes that carry that run's mark first, and nothing else.
// A small watchdog ends them should the app die without stopping the backend.
// Main thread only.
class Server : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds stopGrace{25000};

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Launches the backend. What an earlier run left (its group still ending) is ended
    // first; the launch then follows from the event loop, and `starting()` meanwhile.
    void start();
    // Asks the backend's group to end and returns at once; `stopped` follows once the
    // group is gone (the kill signal after `grace`).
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
    bool healthy() const { return isHealthy; }
    const std::optional<QString>& failure() const { return failureText; }
    QProcess* process() const { return child; }
    // The backend's process group while it (or anything it started) lives; 0 otherwise.
    pid_t group() const { return run.group; }

    // How long the backend may take to end before it is killed; tests shorten it.
    std::chrono::milliseconds grace = stopGrace;

    // GET /health with a 2-second limit; `done` gets true only for status 200 and is
    // called on the main thread after `healthy` has been updated.
    void checkHealth(std::function<void(bool)> done);

    // Why the backend ended, from what this run wrote to the log: the log from byte
    // `logStart` on, at most its last 4000 characters.
    static QString explain(int status, qint64 logStart = 0);

    // "backend.pid" in the data folder: "{pid} {start time} {mark}" of the running backend.
    static QString recordFile();

signals:
    // The backend ended without being asked to.
    void endedByItself();
    // A stop has ended the whole group.
    void stopped();

private:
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
};
