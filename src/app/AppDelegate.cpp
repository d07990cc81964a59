#include "app/AppDelegate.h"

#include "platform/Desktop.h"

#include <QNetworkReply>

AppDelegate::AppDelegate(Desktop& desktop, QObject* parent)
    : QObject(parent)
    , ui(desktop)
{
}

AppDelegate::~AppDelegate()
{
    applicationWillTerminate();
}

void AppDelegate::applicationDidFinishLaunching()
{
    backend.start();
}

void AppDelegate::applicationWillTerminate()
{
    // Reached from the quit item, a signal, the session's end and the destructor; the
    // work is done once.
    if (terminated)
        return;
    terminated = true;
    if (modelTask)
        modelTask->abort();
    backend.stop();
}

void AppDelegate::refresh()
{
    // The status menu fills this in.
}
