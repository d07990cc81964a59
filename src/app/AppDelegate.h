#pragma once

#include "devices/DevicesFlow.h"
#include "enroll/Keyring.h"
#include "platform/FlowHost.h"
#include "platform/Waiting.h"
#include "supervisor/Server.h"
#include "tailnet/Tailnet.h"
#include "update/UpdateFlow.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Desktop;
class QAction;
class QMenu;
class QNetworkReply;
class QSystemTrayIcon;
class QTimer;
class StatusWindow;
class TrayIcons;

// The app's own timings; tests shorten them.
struct AppSettings {
    // The status timer's period.
    int refreshIntervalMs = 3000;
    // The welcome's delay after a first start.
    int welcomeDelayMs = 6000;
    // The pause between the probes that wait for the backend before the browser opens.
    int readyProbeIntervalMs = 2000;
    // How long a desktop may take to offer its tray before the status window stands in.
    int trayWaitMs = 5000;
    // Where updates come from and how an installed one is recognised.
    Update::Setup update = Update::Setup::production();
};

// The app's one controller: owns the backend supervisor, the tray menu, the status
// timer and the progress window. Each subsystem's operations are declared in its own
// group below and defined in that subsystem's folder. Main thread only.
class AppDelegate : public QObject, public FlowHost {
    Q_OBJECT
public:
    explicit AppDelegate(Desktop& desktop, AppSettings settings = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- app: start-up, menu, refresh, shutdown (src/app) ----
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    QMenu* buildMenu();
    // Brings the status line, toggle, icon and conditional items up to date.
    void refresh() override;
    // Short notes and confirmations; the next health report overwrites them.
    void setStatusLine(const QString& text) override;
    std::optional<QString> networkName() const override { return tailnet.name; }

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

    // First start: the greeting, then the browser once the backend answers, and the
    // model check (or word that Ollama did not start).
    void showWelcome();
    void openWhenReady(int attempt);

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

    // ---- tailnet (src/tailnet) ----
    const Tailnet::State& tailnetState() const { return tailnet; }
    // Keeps a freshly read network state and shows it in the menu's address item.
    void applyTailnetState(const Tailnet::State& state);
    // Withdrawing the publication (and signing out) is under way.
    bool remoteBusy = false;
    int tailnetPolls() const { return tailnetTick; }
    // "Удалённый доступ…": reads the network state afresh and shows the dialog for it.
    void showRemoteAccess();
    // Not installed: where to get it; not connected: chooseNetwork(); not published: the
    // offer to publish; published: the address and what can be done with it.
    void presentRemoteAccess(const Tailnet::State& state);
    // How to join: own account, a code file, or the organisation's own server.
    void chooseNetwork();
    // Sign-in in the browser (to `server`, or to the service itself), then the wait.
    void signIn(const std::optional<QString>& server);
    // Asks for the organisation's coordination server, then signs in there.
    void signInToOwnServer();
    // Polls the state every networkPollInterval until connected; gives up after the
    // attempt numbered 60.
    void waitForNetwork(int attempt);
    // Words a refused publication (the HTTPS call's text) and offers its link.
    void explainServeFailure(const QString& failure);
    // The client refused the desktop user: the one-time command that allows it, with a
    // button that copies it.
    void explainAccessDenied();
    // The first "https://" link among the words of `in`, punctuation around it removed.
    static std::optional<QUrl> firstLink(const QString& in);
    // The remote item: puts the last polled address on the clipboard.
    void copyRemoteAddress();
    // Tests shorten these.
    std::chrono::milliseconds networkPollInterval{2000};
    std::chrono::milliseconds signInWatchdog = Tailnet::loginWatchdog;

    // ---- enroll (src/enroll) ----
    // Links and files handed over by the desktop (command line, second start): the first
    // link only; a file is read as a code file, anything else as one code.
    void application(const QList<QUrl>& urls);
    bool applicationOpenFile(const QString& path);
    // "Открыть файл…" of the code dialog: a code file chosen by the user, then joining.
    void openEnrollFile();
    // Reads a code file and adopts its codes.
    void openFile(const QString& path);
    // Keeps the file's codes in the key ring and offers to join with this computer's code.
    void adopt(const Enroll::Bundle& bundle);
    // Joins this computer with `code`; claims its slot in `keyring` when one is given.
    void enroll(const QString& code, std::optional<Keyring> keyring, bool confirmed);
    // "Запросить код": a mail to the support mailbox asking for a fresh code.
    void requestCode();

    // ---- models (src/models) ----
    // "Модели для работы…": names the missing models and, on consent, downloads them.
    void checkModels();
    // Downloads list[index], then the rest one after another, in the progress window.
    void download(const QStringList& list, int index);
    // "Прервать": stops the running download and the rest of its list, without a word.
    void cancelModels();
    // The download running now, cancelled at shutdown; replaced by each new download.
    QPointer<QNetworkReply> modelTask;
    // One model check at a time: a second one while the first asks is ignored, while it
    // downloads it brings the progress window forward.
    struct ModelRun {
        bool checking = false;
        bool downloading = false;
        int generation = 0;  // a new run or a cancel makes older reports stale
        QString status;      // what the window last said about the download
    } modelRun;
    // ---- update (src/update) ----
    UpdateFlow& update() { return *updateFlow; }
    // ---- devices (src/devices) ----
    DevicesFlow& devices() { return *devicesFlow; }

signals:
    // After each completed health report (tests wait for it).
    void refreshed();
    // applicationWillTerminate finished.
    void terminated();

private:
    void setFace(const QString& symbol, bool redraw = false);
    QAction* addItem(const QString& title, void (AppDelegate::*action)());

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
    Tailnet::State tailnet;
    int tailnetTick = 0;
    // A network poll is on the queue: a hung daemon must not make them pile up.
    bool tailnetPollPending = false;
    Waiting progress;
    // The flows use the waiting window: declared after it, so they go first.
    std::unique_ptr<DevicesFlow> devicesFlow;
    std::unique_ptr<UpdateFlow> updateFlow;
    std::unique_ptr<TrayIcons> icons;
    std::unique_ptr<StatusWindow> window;
    QString face;
    bool finished = false;
};
