#pragma once

#include "app/Waiting.h"
#include "supervisor/Server.h"
#include "tailnet/Tailnet.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <memory>

class Desktop;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class TrayIcons;

// The app's one controller: owns the backend supervisor, the tray menu, the status
// timer and the progress window. Each subsystem's operations are declared in its own
// group below and defined in that subsystem's folder. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(Desktop& desktop, QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- app: start-up, menu, refresh, shutdown (src/app) ----
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    QMenu* buildMenu();
    // Brings the status line, toggle, icon and conditional items up to date.
    void refresh();
    // Short notes and confirmations; the next health report overwrites them.
    void setStatusLine(const QString& text);

    // Links and files handed over by the desktop (command line, second start).
    void application(const QList<QUrl>& urls);
    void applicationOpenFile(const QString& path);

    // Menu actions.
    void toggleServer();
    void openApp();
    void copyToken();
    void openLog();
    void openDataFolder();
    void openOllamaLog();
    void quit();
    void toggleAutostart();

    Server& server() { return backend; }
    Waiting& waiting() { return progress; }
    Desktop& desktop() { return ui; }
    QMenu* menu() const { return statusMenu.get(); }
    QSystemTrayIcon* statusItem() const { return trayIcon; }
    QAction* statusLine() const { return statusLineItem; }
    QAction* toggleItem() const { return toggleAction; }
    QAction* ollamaItem() const { return ollamaAction; }
    QAction* remoteItem() const { return remoteAction; }
    QAction* devicesItem() const { return devicesAction; }
    QAction* autostartItem() const { return autostartAction; }
    // Which of the three faces the icon shows: "tray.and.arrow.down", "…fill",
    // "exclamationmark.triangle".
    QString iconFace() const { return face; }

    // The status timer's period; tests may shorten it.
    int refreshIntervalMs = 3000;
    // Links and files that arrived before the enrollment flow could take them.
    QStringList received;

    // ---- tailnet (src/tailnet) ----
    const Tailnet::State& tailnetState() const { return tailnet; }
    int tailnetPolls() const { return tailnetTick; }

signals:
    // After each completed health report (for the idle benchmark and tests).
    void refreshed();
    // applicationWillTerminate finished.
    void terminated();

private:
    void setFace(const QString& symbol);
    QAction* addItem(const QString& title, void (AppDelegate::*action)());

    Desktop& ui;
    Server backend;
    QSystemTrayIcon* trayIcon = nullptr;
    std::unique_ptr<QMenu> statusMenu;
    QTimer* timer = nullptr;
    QAction* statusLineItem = nullptr;
    QAction* toggleAction = nullptr;
    QAction* autostartAction = nullptr;
    QAction* ollamaAction = nullptr;
    QAction* remoteAction = nullptr;
    QAction* devicesAction = nullptr;
    Tailnet::State tailnet;
    int tailnetTick = 0;
    Waiting progress;
    std::unique_ptr<TrayIcons> icons;
    QString face;
    bool finished = false;
};
