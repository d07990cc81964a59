#include "platform/BoundedWait.h"

BoundedWait::BoundedWait(std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setInterval(limit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
}

bool BoundedWait::exec()
{
    if (done)
        return true;
    timer.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    timer.stop();
    return done;
}

void BoundedWait::finish()
{
    done = true;
    loop.quit();
}
