#pragma once

#include <QObject>
#include <QStringList>

// Files and links the desktop opens with the running app, as it hands them to the
// application object (QFileOpenEvent: the Finder does so on the Mac, for a double-clicked
// code file and for a korvela:// link alike; a Linux desktop starts the app again
// instead, see SingleInstance). Handed on as SingleInstance hands on a second start's:
// links as they stand, files as absolute paths, and what one delivery brought (several
// files opened together) in one list, on the next turn of the event loop.
class FileOpenEvents : public QObject {
    Q_OBJECT
public:
    // Watches the application object from now on.
    explicit FileOpenEvents(QObject* parent = nullptr);

signals:
    void received(const QStringList& items);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void handOver();

    QStringList pending;
};
