#pragma once

#include "app/Waiting.h"
#include "supervisor/Server.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

class Desktop;
class QNetworkReply;

// The app's one controller: owns the backend supervisor, the tray menu, the status
// timer and the progress window. Each subsystem's operations are declared in its own
// group below and defined in that subsystem's folder.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(Desktop& desktop, QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- app: start-up, shutdown (src/app) ----
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Brings the status line, toggle, icon and conditional items up to date.
    void refresh();

    Server& server() { return backend; }
    Waiting& waiting() { return progress; }
    Desktop& desktop() { return ui; }

    // ---- models (src/models) ----
    // "Модели для работы…": names the missing models and, on consent, downloads them.
    void checkModels();
    // Downloads list[index], then the rest one after another, in the progress window.
    void download(const QStringList& list, int index);
    // The download running now, cancelled at shutdown; replaced by each new download.
    QPointer<QNetworkReply> modelTask;

private:
    Desktop& ui;
    Server backend;
    Waiting progress;
    bool terminated = false;
};
