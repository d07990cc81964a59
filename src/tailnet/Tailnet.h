#pragma once
// Placeholder until the private-network core lands: same signatures, no network.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace Tailnet {
struct State {
    bool installed = false;
    bool connected = false;
    std::optional<QString> name;
    bool serving = false;
    std::optional<QString> address() const { return std::nullopt; }
};

inline State state() { return {}; }
inline void startDaemonIfNeeded() {}
inline void stopDaemon() {}

template <typename T>
void async(QObject* receiver, std::function<T()> work, std::function<void(T)> done)
{
    T value = work();
    QMetaObject::invokeMethod(receiver, [done, value] { done(value); }, Qt::QueuedConnection);
}
} // namespace Tailnet
