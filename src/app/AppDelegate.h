#pragma once

#include "app/WelcomeFlow.h"
#include "devices/DevicesFlow.h"
#include "enroll/Keyring.h"
#include "platform/FlowHost.h"
#include "platform/Waiting.h"
#include "supervisor/Server.h"
#include "tailnet/Tailnet.h"
#include "update/Update.h"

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
class ModelsFlow;
class QAction;
class QMenu;
class QNetworkReply;
class QSystemTrayIcon;
class QTimer;
class StatusWindow;
class TrayIcons;
struct Release;
namespace Update {
class PackageDownload;
}

// The app's own timings; tests shorten them.
struct AppSettings {
    // The status timer's period.
    int refreshIntervalMs = 3000;
    // The welcome's delay after a first start.
    int welcomeDelayMs = 6000;
    WelcomeSettings welcome;
    // How long a desktop may take to offer its tray before the status window stands in.
    int trayWaitMs = 5000;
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

    WelcomeFlow& welcome() { return *welcomeFlow; }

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
    ModelsFlow& models() { return *modelsFlow; }
    // ---- update (src/update) ----
    // Menu action: asks the update server for its release manifest and offers it.
    void checkUpdate();
    // Downloads and verifies the release's package, saves it in Downloads and hands it
    // to the desktop's installer; then watches for the installed version.
    void download(const Release& release);
    // Watches (every `updateSetup.tick`, at most `duration`) until both the package
    // record and the installed app show `version`, then restarts as that version.
    void watchInstalledUpdate(const QString& version,
                              std::chrono::milliseconds duration = Update::watchDuration);
    static std::optional<QString> installedReceiptVersion(const PlatformProfile& platform = PlatformProfile::running());
    static std::optional<QString> installedApplicationVersion(const PlatformProfile& platform = PlatformProfile::running());
    // Starts the restart script and quits, or says that it could not.
    void relaunchInstalledApplication();
    // Ends the watch without a word (shutdown).
    void endUpdateWatch();

    // Where updates come from and how an installed one is recognised; tests point it
    // at doubles.
    Update::Setup updateSetup = Update::Setup::production();
    // The package download under way, if any, and what the window last said about it:
    // "Проверить обновление…" during it brings the window forward.
    QPointer<Update::PackageDownload> updateDownload;
    QString updateStatus;
    QTimer* updateWatch = nullptr;
    bool updateProbeRunning = false;
    std::optional<QString> expectedUpdateVersion;
    // ---- devices (src/devices) ----
    DevicesFlow& devices() { return *devicesFlow; }

signals:
    // After each completed health report (tests wait for it).
    void refreshed();
    // applicationWillTerminate finished.
    void terminated();

private:
    void setFace(const QString& symbol, bool redraw = false);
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
    Tailnet::State tailnet;
    int tailnetTick = 0;
    // A network poll is on the queue: a hung daemon must not make them pile up.
    bool tailnetPollPending = false;
    Waiting progress;
    // The flows use the waiting window: declared after it, so they go first.
    std::unique_ptr<ModelsFlow> modelsFlow;
    std::unique_ptr<DevicesFlow> devicesFlow;
    std::unique_ptr<WelcomeFlow> welcomeFlow;
    std::unique_ptr<TrayIcons> icons;
    std::unique_ptr<StatusWindow> window;
    QString face;
    bool finished = false;
};
