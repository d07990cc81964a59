#pragma once

#include "app/WelcomeFlow.h"
#include "platform/FlowHost.h"
#include "platform/Waiting.h"
#include "supervisor/Server.h"
#include "tailnet/RemoteAccessFlow.h"
#include "update/Update.h"

#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

class Desktop;
class DevicesFlow;
class EnrollFlow;
class ModelsFlow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class StatusNotifierItem;
class StatusWindow;
class TrayIcons;
class UpdateFlow;

// The app's own timings; tests shorten them.
struct AppSettings {
    // The status timer's period.
    int refreshIntervalMs = 3000;
    // Refreshes from one network poll to the next: 18 × 3 s = 54 s, so that a change made
    // elsewhere (say "tailscale down" in a terminal) shows within a minute, the timer's
    // slack and the calls' own time included. Each poll starts the network tool once or
    // twice, all day long; opening the menu or the status window asks at once instead.
    int networkPollRefreshes = 18;
    // The welcome's delay after a first start.
    int welcomeDelayMs = 6000;
    WelcomeSettings welcome;
    // How long a desktop may take to offer its tray before the status window stands in.
    int trayWaitMs = 5000;
    // The remote-access flow's waits.
    RemoteAccessSettings remote;
    // Where updates come from and how an installed one is recognised.
    Update::Setup update = Update::Setup::production();
};

// The app itself: start-up, the tray menu with its status line, the refresh loop and the
// shutdown order. It owns the backend supervisor and the waiting window, and composes
// the user-facing flows (each a class of its own in its subsystem's folder), which the
// menu's actions call. Main thread only.
class AppDelegate : public QObject, public FlowHost {
    Q_OBJECT
public:
    explicit AppDelegate(Desktop& desktop, AppSettings settings = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    QMenu* buildMenu();
    // Brings the status line, toggle, icon and conditional items up to date.
    void refresh() override;
    // Asks the private network for its state now, unless a poll is already out; the
    // remote-access flow keeps the answer and the address item follows it.
    void pollNetwork();
    // Short notes and confirmations; the next health report overwrites them.
    void setStatusLine(const QString& text) override;
    std::optional<QString> networkName() const override;

    // Menu actions.
    void toggleServer();
    void openApp();
    void copyToken();
    void openLog();
    void openDataFolder();
    void openOllamaLog();
    void quit();
    void toggleAutostart();

    // Where the desktop shows no tray icon (checked a while after start-up), and on
    // every later start of the app, the status window with the menu's actions.
    void showStatusWindow();
    void applicationReopened();
    StatusWindow* statusWindow() const { return window.get(); }

    Server& server() { return backend; }
    Waiting& waiting() { return progress; }
    Desktop& desktop() { return ui; }
    QMenu* menu() const { return statusMenu.get(); }
    // Qt's tray icon: the XEmbed icon of X11 trays and the Mac's menu bar item; made only
    // while no StatusNotifier panel is there (null until then).
    QSystemTrayIcon* statusItem() const { return trayIcon; }
    // The StatusNotifier item of panels that speak it (null on the Mac).
    StatusNotifierItem* notifierItem() const { return notifier.get(); }
    // A tray of either kind shows the app's icon.
    bool trayShown() const;
    QAction* statusLine() const { return statusLineItem; }
    QAction* toggleItem() const { return toggleAction; }
    QAction* ollamaItem() const { return ollamaAction; }
    QAction* remoteItem() const { return remoteAction; }
    QAction* devicesItem() const { return devicesAction; }
    QAction* autostartItem() const { return autostartAction; }
    // Which of the three faces the icon shows: "tray.and.arrow.down", "…fill",
    // "exclamationmark.triangle".
    QString iconFace() const { return face; }

    // Network polls started so far (by the refresh loop or by opening the menu or window).
    int tailnetPolls() const { return networkPolls; }

    // The flows, as the menu calls them (main.cpp and the tests reach them here too).
    RemoteAccessFlow& remote() { return *remoteFlow; }
    EnrollFlow& enroll() { return *enrollFlow; }
    ModelsFlow& models() { return *modelsFlow; }
    UpdateFlow& update() { return *updateFlow; }
    DevicesFlow& devices() { return *devicesFlow; }
    WelcomeFlow& welcome() { return *welcomeFlow; }

signals:
    // After each completed health report (tests wait for it).
    void refreshed();
    // applicationWillTerminate finished.
    void terminated();

private:
    void setFace(const QString& symbol, bool redraw = false);
    // Qt's own tray icon, made and shown where no StatusNotifier panel is.
    void showQtTrayIcon();
    // A StatusNotifier panel came or went.
    void trayHostChanged(bool present);
    // After a wait for a tray, the status window stands in where none came.
    void standInUnlessTray();
    // The tooltip follows the status line.
    void showToolTip();
    // Hands `url` to the browser or file manager, and says so when none takes it.
    void openOrSay(const QUrl& url);
    // The address item follows the network state the remote-access flow keeps.
    void showRemoteAddress();
    // A menu item whose click calls `action` of `receiver` (the app or one of its flows).
    template <typename Receiver>
    QAction* addItem(const QString& title, Receiver* receiver, void (Receiver::*action)());

    Desktop& ui;
    const AppSettings settings;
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
    // Counts refreshes down to the next network poll; the first refresh polls.
    int refreshesToNetworkPoll = 1;
    int networkPolls = 0;
    // A network poll is on the queue: a hung daemon must not make them pile up.
    bool tailnetPollPending = false;
    Waiting progress;
    // The flows use the waiting window: declared after it, so they go first. Remote
    // access goes last: the others may ask it for the network name.
    std::unique_ptr<RemoteAccessFlow> remoteFlow;
    std::unique_ptr<EnrollFlow> enrollFlow;
    std::unique_ptr<ModelsFlow> modelsFlow;
    std::unique_ptr<DevicesFlow> devicesFlow;
    std::unique_ptr<UpdateFlow> updateFlow;
    std::unique_ptr<WelcomeFlow> welcomeFlow;
    std::unique_ptr<TrayIcons> icons;
    std::unique_ptr<StatusNotifierItem> notifier;
    std::unique_ptr<StatusWindow> window;
    // The status window is on screen because no tray is: a tray that comes takes over.
    bool windowStandsIn = false;
    QString face;
    bool finished = false;
};
