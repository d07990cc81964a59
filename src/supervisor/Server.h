#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <chrono>
#include <functional>
#include <optional>

// Starts the backend as a child process, appends its output to the log, stops it with
// a grace period and, when it ends by itself, says why in one Russian line.
// Main thread only.
class Server : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds stopGrace{25000};

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    void start();
    // Asks the backend to end and waits (the main loop keeps running) up to `grace`,
    // then kills it.
    void stop(std::chrono::milliseconds grace = stopGrace);

    bool running() const;
    bool healthy() const { return isHealthy; }
    const std::optional<QString>& failure() const { return failureText; }
    QProcess* process() const { return child; }

    // GET /health with a 2-second limit; `done` gets true only for status 200 and is
    // called on the main thread after `healthy` has been updated.
    void checkHealth(std::function<void(bool)> done);

    static QString explain(int status);

signals:
    // The backend ended without being asked to.
    void endedByItself();

private:
    void onFinished(QProcess* ended, int status);

    QPointer<QProcess> child;
    bool stoppingOnPurpose = false;
    bool isHealthy = false;
    std::optional<QString> failureText;
};
