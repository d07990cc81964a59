#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

// Sets up the `tailscale` and `tailscaled` doubles (scripts next to this file; their
// control keys are described at the top of `tailscale`) for one test: a resources folder
// holding both, installed-client copies at chosen paths, and one shared control file and
// call log. While it lives, Tailnet sees only the installed paths given here (none at
// first). On destruction it ends every daemon double still running and any tool double
// left hanging.
class TailscaleDouble {
public:
    TailscaleDouble();
    ~TailscaleDouble();
    TailscaleDouble(const TailscaleDouble&) = delete;
    TailscaleDouble& operator=(const TailscaleDouble&) = delete;

    // A resources folder whose "tailscale" folder holds both doubles; give it to TestHome.
    QString resources() const;
    // The "tailscale" folder inside it.
    QString toolsFolder() const;
    // A tool double at `path` (folders created), for use as an installed client.
    QString installClient(const QString& path) const;
    // The paths Tailnet checks for an installed client.
    void useInstalledPaths(const QStringList& paths);
    // A tool double installed in this double's folder as the only installed client.
    QString useInstalledClient();
    // A path inside this double's own temporary folder.
    QString path(const QString& relative) const;

    QJsonObject control() const;
    // Each of these changes the control file in one locked step.
    void changeControl(const std::function<void(QJsonObject&)>& change);
    void setControl(const QJsonObject& control);
    void set(const QString& key, const QJsonValue& value);
    // A scripted answer (object) or answers (array) for one command name.
    void script(const QString& command, const QJsonValue& answers);

    // Every logged call, oldest first.
    QList<QJsonObject> calls() const;
    // The arguments of each `tailscale` call (the daemon's starts left out).
    QList<QStringList> toolCalls() const;
    QList<qint64> daemonPids() const;

    // Whether a process is still running; reaps it when it is our ended child.
    static bool alive(qint64 pid);
    // Waits until `pid` has ended (reaping our child); false when it still runs after `ms`.
    static bool waitGone(qint64 pid, int ms);
    // Waits until something is at `path`.
    static bool waitForFile(const QString& path, int ms);
    // Runs an empty task through the private-network queue and waits (up to 20 s) for
    // its result on the main thread: whatever was queued before has run by then. Fixtures
    // call it once their flow is gone, so no call of one case reaches the next case's double.
    static bool drainQueue();

private:
    QString copyScript(const QString& name, const QString& target) const;
    void endLeftovers();

    QTemporaryDir dir;
};
