#pragma once

#include "platform/FlowHost.h"

#include <QObject>
#include <QStringList>

// The application around a flow under test: keeps every status line, counts refreshes
// (and signals each) and answers the network name it is given.
class TestHost : public QObject, public FlowHost {
    Q_OBJECT
public:
    void setStatusLine(const QString& text) override { statusLines << text; }
    void refresh() override
    {
        ++refreshes;
        emit refreshed();
    }
    std::optional<QString> networkName() const override { return name; }

    QStringList statusLines;
    int refreshes = 0;
    std::optional<QString> name;

signals:
    void refreshed();
};
