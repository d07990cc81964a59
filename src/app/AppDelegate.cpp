#include "app/AppDelegate.h"

#include "app/Autostart.h"
#include "app/StatusWindow.h"
#include "app/TrayIcons.h"
#include "devices/DevicesFlow.h"
#include "enroll/EnrollFlow.h"
#include "models/ModelsFlow.h"
#include "platform/Desktop.h"
#include "platform/Locations.h"
#include "platform/StatusNotifier.h"
#include "supervisor/Probes.h"
#include "update/UpdateFlow.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QNetworkReply>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {
const QString normalFace = QStringLiteral("tray.and.arrow.down");
const QString healthyFace = QStringLiteral("tray.and.arrow.down.fill");
const QString failedFace = QStringLiteral("exclamationmark.triangle");
} // namespace

AppDelegate::AppDelegate(Desktop& desktop, AppSettings settings, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , settings(settings)
{
    // A stop that ends by itself or after the toggle: the menu shows it at once.
    connect(&backend, &Server::stopped, this, &AppDelegate::refresh);
    // Unattended, a changed icon is easy to miss: the reason comes as a notice too.
    connect(&backend, &Server::endedByItself, this, [this] {
        refresh();
        ui.notify(QStringLiteral("Korvela остановилась"), backend.failure().value_or(QString()));
    });
    statusLineItem = new QAction(QStringLiteral("Запуск…"), this);
    statusLineItem->setEnabled(false);
    toggleAction = new QAction(QStringLiteral("Остановить"), this);
    autostartAction = new QAction(QStringLiteral("Запускать при включении компьютера"), this);
    ollamaAction = new QAction(this);
    remoteAction = new QAction(this);
    devicesAction = new QAction(this);

    remoteFlow = std::make_unique<RemoteAccessFlow>(ui, progress, *this, settings.remote);
    enrollFlow = std::make_unique<EnrollFlow>(ui, progress, *this);
    connectEnrollmentToRemoteAccess(*enrollFlow, *remoteFlow);
    connect(remoteFlow.get(), &RemoteAccessFlow::stateChanged, this, &AppDelegate::showRemoteAddress);
    modelsFlow = std::make_unique<ModelsFlow>(ui, progress, *this);
    devicesFlow = std::make_unique<DevicesFlow>(ui, progress, *this);
    updateFlow = std::make_unique<UpdateFlow>(ui, progress, settings.update);
    welcomeFlow = std::make_unique<WelcomeFlow>(ui, backend, settings.welcome);
    connect(welcomeFlow.get(), &WelcomeFlow::autostartChanged, this,
            [this] { autostartAction->setChecked(Autostart::enabled()); });
    connect(welcomeFlow.get(), &WelcomeFlow::modelCheckWanted, modelsFlow.get(), &ModelsFlow::checkModels);
}

AppDelegate::~AppDelegate()
{
    applicationWillTerminate();
    window.reset();
    notifier.reset();
    delete trayIcon;
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The edit menu of other systems is not needed here: Qt's text fields bring the
    // standard editing keys themselves.
    // Whatever an older version, a restore or a copy left readable by others is the
    // user's alone again before anything reads or adds to it.
    Locations::current().makeDataPrivate();
    // A join key file left by a run that died is removed before anything else.
    Tailnet::removeLeftoverKeyFiles();
    Tailnet::startDaemonIfNeeded();
    // Temporary files of an update download that a crash interrupted.
    updateFlow->removeLeftovers();

    icons = std::make_unique<TrayIcons>();
    if (!statusMenu)
        buildMenu();
#ifndef Q_OS_MACOS
    notifier = std::make_unique<StatusNotifierItem>(statusMenu.get(), QStringLiteral("korvela-server"),
                                                    QGuiApplication::applicationDisplayName());
    connect(notifier.get(), &StatusNotifierItem::hostChanged, this, &AppDelegate::trayHostChanged);
    // Panels show the exported menu themselves; one that asks the app gets the same menu.
    connect(notifier.get(), &StatusNotifierItem::menuRequested, this, [this](const QPoint& at) {
        statusMenu->popup(at.isNull() ? QCursor::pos() : at);
    });
#endif
    connect(statusLineItem, &QAction::changed, this, &AppDelegate::showToolTip);
    connect(icons.get(), &TrayIcons::schemeChanged, this, [this] { setFace(face, true); });
    setFace(normalFace, true);
    showToolTip();
    // Qt's icon only where no StatusNotifier panel is: Qt would offer its own item to
    // such a panel beside ours. Shown even without a tray: Qt embeds it once an X11 tray
    // appears.
    if (!notifier || !notifier->hostPresent())
        showQtTrayIcon();

    // Decided before the backend starts, so a mark written later in this run changes nothing.
    const bool firstStart = !QFileInfo::exists(Locations::current().welcomeMark);

    backend.start();

    timer = new QTimer(this);
    timer->setInterval(settings.refreshIntervalMs);
    connect(timer, &QTimer::timeout, this, &AppDelegate::refresh);
    timer->start();

    refresh();

    if (firstStart)
        QTimer::singleShot(settings.welcomeDelayMs, welcomeFlow.get(), &WelcomeFlow::showWelcome);

    // A desktop may take a moment to offer its tray; after that, no tray means no way in
    // but a window.
    QTimer::singleShot(settings.trayWaitMs, this, &AppDelegate::standInUnlessTray);

    ollamaAlive(this, [this](bool alive) { ollamaAction->setVisible(!alive); });
    devicesAction->setVisible(true);
}

template <typename Receiver>
QAction* AppDelegate::addItem(const QString& title, Receiver* receiver, void (Receiver::*action)())
{
    QAction* item = statusMenu->addAction(title);
    connect(item, &QAction::triggered, receiver, action);
    return item;
}

QMenu* AppDelegate::buildMenu()
{
    statusMenu = std::make_unique<QMenu>();
    QMenu* m = statusMenu.get();
    // The address item says on hover that a click copies it.
    m->setToolTipsVisible(true);
    // What the user is about to read is asked for now; the menu shows the answer as it comes.
    connect(m, &QMenu::aboutToShow, this, &AppDelegate::pollNetwork);

    m->addAction(statusLineItem);
    ollamaAction->setText(QStringLiteral("Ollama не запустилась — показать журнал"));
    ollamaAction->setVisible(false);
    connect(ollamaAction, &QAction::triggered, this, &AppDelegate::openOllamaLog, Qt::UniqueConnection);
    m->addAction(ollamaAction);
    m->addSeparator();

    addItem(QStringLiteral("Открыть Korvela"), this, &AppDelegate::openApp)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    addItem(QStringLiteral("Скопировать пароль для входа"), this, &AppDelegate::copyToken);
    remoteAction->setVisible(false);
    connect(remoteAction, &QAction::triggered, remoteFlow.get(), &RemoteAccessFlow::copyRemoteAddress, Qt::UniqueConnection);
    m->addAction(remoteAction);
    addItem(QStringLiteral("Удалённый доступ…"), remoteFlow.get(), &RemoteAccessFlow::showRemoteAccess);
    devicesAction->setText(QStringLiteral("Устройства…"));
    connect(devicesAction, &QAction::triggered, devicesFlow.get(), &DevicesFlow::manageDevices, Qt::UniqueConnection);
    m->addAction(devicesAction);
    m->addSeparator();

    connect(toggleAction, &QAction::triggered, this, &AppDelegate::toggleServer, Qt::UniqueConnection);
    m->addAction(toggleAction);
    addItem(QStringLiteral("Модели для работы…"), modelsFlow.get(), &ModelsFlow::checkModels);
    addItem(QStringLiteral("Проверить обновление…"), updateFlow.get(), &UpdateFlow::checkUpdate);
    addItem(QStringLiteral("Показать журнал"), this, &AppDelegate::openLog);
    addItem(QStringLiteral("Папка с данными"), this, &AppDelegate::openDataFolder);
    m->addSeparator();

    autostartAction->setCheckable(true);
    autostartAction->setChecked(Autostart::enabled());
    connect(autostartAction, &QAction::triggered, this, &AppDelegate::toggleAutostart, Qt::UniqueConnection);
    m->addAction(autostartAction);
    m->addSeparator();

    addItem(QStringLiteral("Выйти и остановить сервер"), this, &AppDelegate::quit)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return m;
}

void AppDelegate::showQtTrayIcon()
{
    if (!trayIcon) {
        trayIcon = new QSystemTrayIcon;
        trayIcon->setContextMenu(statusMenu.get());
        // A left click opens the same menu; desktops differ in what they send.
        connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                statusMenu->popup(QCursor::pos());
        });
        if (icons)
            trayIcon->setIcon(icons->icon(face));
        showToolTip();
    }
    trayIcon->show();
}

bool AppDelegate::trayShown() const
{
    if (notifier && notifier->hostPresent())
        return true;
    // Asked only once Qt's icon exists: Qt decides at the first question, for good,
    // whether it offers a StatusNotifier item, and must decide while no panel is there.
    return trayIcon && QSystemTrayIcon::isSystemTrayAvailable();
}

void AppDelegate::trayHostChanged(bool present)
{
    if (finished)
        return;
    if (present) {
        if (trayIcon)
            trayIcon->hide();
        // The tray is the way in again: the window that stood in for it goes.
        if (window && windowStandsIn)
            window->hide();
        windowStandsIn = false;
        return;
    }
    // The panel went (or restarts): an X11 tray may still take Qt's icon; failing that,
    // after the usual wait, the window.
    showQtTrayIcon();
    QTimer::singleShot(settings.trayWaitMs, this, &AppDelegate::standInUnlessTray);
}

void AppDelegate::standInUnlessTray()
{
    if (finished || trayShown())
        return;
    const bool shownAlready = window && window->isVisible();
    showStatusWindow();
    if (!shownAlready)
        windowStandsIn = true;
}

void AppDelegate::showToolTip()
{
    const QString text = statusLineItem->text();
    if (notifier)
        notifier->setToolTip(text);
    if (trayIcon)
        trayIcon->setToolTip(QGuiApplication::applicationDisplayName() + QLatin1Char('\n') + text);
}

void AppDelegate::setFace(const QString& symbol, bool redraw)
{
    // The same face again every 3 s would make the tray redraw the icon for nothing.
    if (symbol == face && !redraw)
        return;
    face = symbol;
    if (!icons)
        return;
    if (trayIcon)
        trayIcon->setIcon(icons->icon(symbol));
    if (notifier) {
        // By name where the theme (or the build's own folder) has the symbolic face, with
        // the inked pictures for panels that find no name.
        const QString name = TrayIcons::themeName(symbol);
        const QString path = TrayIcons::themePath(Locations::current().resourcesFolder, symbol);
        const bool named = !path.isEmpty() || QIcon::hasThemeIcon(name);
        notifier->setIcon(named ? name : QString(), path, icons->icon(symbol));
        // The panel shows that something is wrong: the backend failed.
        notifier->setNeedsAttention(symbol == failedFace);
    }
}

std::optional<QString> AppDelegate::networkName() const
{
    return remoteFlow->state().name;
}

void AppDelegate::setStatusLine(const QString& text)
{
    statusLineItem->setText(text);
}

void AppDelegate::refresh()
{
    // One press of the toggle is enough; it comes back once the backend has ended.
    toggleAction->setEnabled(!backend.stopping());
    if (backend.stopping()) {
        statusLineItem->setText(QStringLiteral("Korvela останавливается…"));
        setFace(normalFace);
        return;
    }
    if (const std::optional<QString>& failure = backend.failure()) {
        statusLineItem->setText(*failure);
        toggleAction->setText(QStringLiteral("Запустить"));
        setFace(failedFace);
        return;
    }

    backend.checkHealth([this](bool healthy) {
        // A stop begun while the probe was out tells its own state.
        if (backend.stopping()) {
            emit refreshed();
            return;
        }
        // Waiting for an earlier run's leftovers is part of starting.
        const bool running = backend.running() || backend.starting();
        if (healthy)
            statusLineItem->setText(QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(Locations::current().serverPort));
        else
            statusLineItem->setText(running ? QStringLiteral("Запуск…") : QStringLiteral("Korvela остановлена"));
        toggleAction->setText(running ? QStringLiteral("Остановить") : QStringLiteral("Запустить"));
        setFace(healthy ? healthyFace : normalFace);
        emit refreshed();
    });

    ollamaAlive(this, [this](bool alive) { ollamaAction->setVisible(!alive); });
    devicesAction->setVisible(true);

    // An X11 tray that appeared after start-up gets Qt's icon now.
    if (trayIcon && !trayIcon->isVisible() && !(notifier && notifier->hostPresent())
        && QSystemTrayIcon::isSystemTrayAvailable())
        trayIcon->show();

    if (--refreshesToNetworkPoll <= 0)
        pollNetwork();
}

void AppDelegate::pollNetwork()
{
    // Any poll, whoever asked, restarts the count to the next one in the background.
    refreshesToNetworkPoll = settings.networkPollRefreshes;
    if (tailnetPollPending)
        return;
    tailnetPollPending = true;
    ++networkPolls;
    Tailnet::async<Tailnet::State>(this, [] { return Tailnet::state(); }, [this](Tailnet::State state) {
        tailnetPollPending = false;
        remoteFlow->apply(state);
    });
}

void AppDelegate::showRemoteAddress()
{
    const Tailnet::State& state = remoteFlow->state();
    if (state.serving && state.name) {
        remoteAction->setText(QStringLiteral("Для других устройств: %1").arg(*state.name));
        remoteAction->setToolTip(QStringLiteral("Нажмите, чтобы скопировать"));
        remoteAction->setVisible(true);
    } else {
        remoteAction->setVisible(false);
    }
}

void AppDelegate::showStatusWindow()
{
    if (!statusMenu)
        return;
    if (!window)
        window = std::make_unique<StatusWindow>(statusMenu.get(), statusLineItem, [this] { pollNetwork(); });
    window->bringForward();
}

void AppDelegate::applicationReopened()
{
    if (finished)
        return;
    // Asked for: it stays when a tray comes.
    windowStandsIn = false;
    showStatusWindow();
}

void AppDelegate::toggleServer()
{
    // The stop goes on without holding the menu; `stopped` refreshes again.
    if (backend.stopping())
        return;
    if (backend.running() || backend.starting())
        backend.beginStop();
    else
        backend.start();
    refresh();
}

void AppDelegate::openApp()
{
    openOrSay(Locations::current().serverURL);
}

void AppDelegate::openOrSay(const QUrl& url)
{
    // Without a browser or file manager the click would otherwise do nothing visible.
    if (!ui.open(url))
        ui.alert(cannotOpen(url));
}

void AppDelegate::copyToken()
{
    const std::variant<QString, PasswordProblem> token = readLoginToken();
    if (const QString* password = std::get_if<QString>(&token)) {
        // Said only once the clipboard holds it: a desktop may refuse a copy from the tray.
        QPointer<QAction> line = statusLineItem;
        ui.copy(*password, QStringLiteral("Скопировать пароль для входа"), [line] {
            if (line)
                line->setText(QStringLiteral("Пароль скопирован"));
        });
        return;
    }
    switch (std::get<PasswordProblem>(token)) {
    case PasswordProblem::Unreadable:
        // There, but not readable: waiting a minute would not help.
        ui.alert({QStringLiteral("Пароль не прочитался"),
                  QStringLiteral("Файл с паролем (secrets.env в папке с данными) есть, но прочитать его не удалось. Проверьте, что он доступен вашей учётной записи.")});
        break;
    case PasswordProblem::NotPrivate:
        ui.alert({QStringLiteral("Пароль не защищён"),
                  QStringLiteral("Файл с паролем (secrets.env в папке с данными) не удалось сделать доступным только вашей учётной записи: он принадлежит другому пользователю, это ссылка на другой файл или его права не меняются. Пока это так, программа пароль не использует.\n\nПроверьте владельца файла и права на него: читать его должны только вы.")});
        break;
    case PasswordProblem::Missing:
        ui.alert({QStringLiteral("Пароль ещё не создан"),
                  QStringLiteral("Пароль будет создан после завершения первого запуска сервера. Повторите через минуту.")});
        break;
    }
}

void AppDelegate::openLog()
{
    openOrSay(QUrl::fromLocalFile(Locations::current().logFile));
}

void AppDelegate::openDataFolder()
{
    openOrSay(QUrl::fromLocalFile(Locations::current().dataFolder));
}

void AppDelegate::openOllamaLog()
{
    const QString log = QDir(Locations::current().dataFolder).filePath(QStringLiteral("logs/ollama.log"));
    ui.reveal(QFileInfo::exists(log) ? log : QFileInfo(log).absolutePath());
}

void AppDelegate::toggleAutostart()
{
    if (Autostart::enabled())
        Autostart::disable();
    else
        Autostart::enable();
    // Re-read, so a write that failed leaves the mark off.
    autostartAction->setChecked(Autostart::enabled());
}

void AppDelegate::quit()
{
    QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate()
{
    // Reached from the quit item, a signal, the session's end and the destructor; the
    // work is done once.
    if (finished)
        return;
    finished = true;
    // The update watch ends and a package download is cancelled first: stopping the
    // backend waits, and no package may be saved or opened meanwhile.
    updateFlow->shutDown();
    devicesFlow->shutDown();
    remoteFlow->shutDown();
    enrollFlow->shutDown();
    if (timer)
        timer->stop();
    welcomeFlow->shutDown();
    modelsFlow->shutDown();
    backend.stop();
    Tailnet::stopDaemon();
    emit terminated();
}
