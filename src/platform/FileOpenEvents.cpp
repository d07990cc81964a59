/*
 * Catches file-open events sent to the application object, turns each into an absolute path or a
 * fully encoded link, and emits those arriving in one burst as a single list from a queued call.
 */
#include "platform/FileOpenEvents.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileOpenEvent>

#include <utility>

FileOpenEvents::FileOpenEvents(QObject* parent)
    : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

bool FileOpenEvents::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::FileOpen || watched != QCoreApplication::instance())
        return false;
    const auto* open = static_cast<QFileOpenEvent*>(event);
    QString item;
    if (!open->file().isEmpty())
        item = QFileInfo(open->file()).absoluteFilePath();
    else if (!open->url().isEmpty())
        item = open->url().toString(QUrl::FullyEncoded);
    // The first item queues handOver; later ones wait in pending until it runs and empties the
    // list.
    if (!item.isEmpty()) {
        // The Finder sends the files opened together one event after another, in one go.
        if (pending.isEmpty())
            QMetaObject::invokeMethod(this, &FileOpenEvents::handOver, Qt::QueuedConnection);
        pending << item;
    }
    return true;
}

void FileOpenEvents::handOver()
{
    emit received(std::exchange(pending, {}));
}
