/*
 * Records when the user last acted on the app, using one shared monotonic timer. watch installs an
 * application-wide filter that restarts the timer on presses, releases and touch starts, and noted
 * restarts it from other paths. sinceLast and recent read the timer against promptMs.
 */
#include "platform/UserInput.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <limits>

namespace {
// A function-local static, so the timer exists on first use whatever the order of static
// initialisation.
QElapsedTimer& last()
{
    static QElapsedTimer timer;
    return timer;
}

class InputWatch : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::TouchBegin:
            UserInput::noted();
            break;
        default:
            break;
        }
        // Returning false lets every event go on to its receiver; the filter only watches.
        return false;
    }
};
} // namespace

namespace UserInput {

void watch()
{
    static InputWatch* filter = nullptr;
    // The static makes a second call a no-op. Without an application object nothing is installed,
    // so a later call can try again.
    if (filter || !QCoreApplication::instance())
        return;
    filter = new InputWatch;
    // Parented to the application, so the filter is deleted along with it.
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

void noted()
{
    last().start();
}

qint64 sinceLast()
{
    // A timer never started is invalid, so returning the maximum keeps recent() false until the
    // first input.
    return last().isValid() ? last().elapsed() : std::numeric_limits<qint64>::max();
}

bool recent()
{
    return sinceLast() <= promptMs;
}

} // namespace UserInput
