#pragma once

#include <QString>
#include <optional>

// The few things a user-facing flow asks of the application around it. Main thread only.
class FlowHost {
public:
    virtual ~FlowHost() = default;

    // A short note in the menu's status line; the next health report overwrites it.
    virtual void setStatusLine(const QString& text) = 0;
    // Brings the menu up to date now rather than at the next tick.
    virtual void refresh() = 0;
    // This computer's name in the private network at the last poll, if it has one.
    virtual std::optional<QString> networkName() const = 0;
};
