#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <chrono>

// Waits on the main thread without freezing it: timers, repaints and queued work keep
// running, user input is held back. Ends when finish() is called or the limit passes.
class BoundedWait : public QObject {
    Q_OBJECT
public:
    explicit BoundedWait(std::chrono::milliseconds limit, QObject* parent = nullptr);

    // True when finish() came before the limit.
    bool exec();
    bool finished() const { return done; }

public slots:
    void finish();

private:
    QEventLoop loop;
    QTimer timer;
    bool done = false;
};
