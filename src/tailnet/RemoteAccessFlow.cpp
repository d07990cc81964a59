#include "tailnet/RemoteAccessFlow.h"

#include <QPointer>

#include "BuildSettings.h"
#include "platform/Desktop.h"
#include "platform/FlowHost.h"
#include "platform/Locations.h"
#include "platform/PlatformProfile.h"
#include "platform/Waiting.h"

#include <QPointer>
#include <QTimer>

namespace {
// An alert whose Esc and close button mean `harmless`.
Alert ask(const QString& title, const QString& text, const QStringList& buttons, int harmless)
{
    Alert alert{title, text, buttons};
    alert.dismissButton = harmless;
    return alert;
}

// Polls after a sign-in or join: attempts 0 to 60, about two minutes.
constexpr int lastNetworkAttempt = 60;
} // namespace

RemoteAccessFlow::RemoteAccessFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, RemoteAccessSettings settings,
                                   QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , progress(waiting)
    , host(host)
    , settings(settings)
{
}

template <typename T>
void RemoteAccessFlow::inBackground(const QString& note, std::function<T()> work, std::function<void(T)> done)
{
    ++working;
    const std::function<void()> doneWaiting = progress.briefly(this, note);
    Tailnet::async<T>(this, std::move(work), [this, doneWaiting, done = std::move(done)](T result) {
        doneWaiting();
        --working;
        if (!ended)
            done(std::move(result));
    });
}

void RemoteAccessFlow::showRemoteAccess()
{
    // A step under way has its window: that comes forward instead of a second road.
    if (busy()) {
        progress.raise(this);
        return;
    }
    inBackground<Tailnet::State>(QStringLiteral("Проверяю подключение к частной сети…"), [] { return Tailnet::state(); },
                                 [this](Tailnet::State state) { presentRemoteAccess(state); });
}

// The calls run on the private-network queue; the state read afterwards says what
// happened (the menu shows it at once), and only where it could not be read does the
// tool's own end decide.
void RemoteAccessFlow::leave(bool unpublish, bool signOut)
{
    using Result = Tailnet::Change::Outcome;
    struct Outcome {
        std::optional<Tailnet::Change> withdrawal;
        std::optional<Tailnet::Change> logout;
        Tailnet::State state;
    };
    const QString note = !unpublish ? QStringLiteral("Выхожу из сети…")
        : signOut                   ? QStringLiteral("Закрываю доступ и выхожу из сети…")
                                    : QStringLiteral("Закрываю удалённый доступ…");
    inBackground<Outcome>(
        note,
        [unpublish, signOut] {
            Outcome outcome;
            if (unpublish)
                outcome.withdrawal = Tailnet::stopServing();
            if (signOut && !(outcome.withdrawal && outcome.withdrawal->outcome == Result::AccessDenied))
                outcome.logout = Tailnet::logout();
            outcome.state = Tailnet::state();
            return outcome;
        },
        [this, unpublish, signOut](Outcome outcome) {
            // An unread state says nothing new: the menu keeps what it knew.
            if (outcome.state.known)
                apply(outcome.state);
            const auto was = [](const std::optional<Tailnet::Change>& change, Result result) {
                return change && change->outcome == result;
            };
            if (was(outcome.withdrawal, Result::AccessDenied) || was(outcome.logout, Result::AccessDenied)) {
                explainAccessDenied();
                return;
            }
            const auto again = [this, unpublish, signOut] { leave(unpublish, signOut); };
            if (signOut) {
                const bool left = outcome.state.known ? !outcome.state.connected : was(outcome.logout, Result::Done);
                if (left)
                    chooseNetwork();
                else
                    offerRetry(QStringLiteral("Не удалось выйти из сети"),
                               Tailnet::toolFailure(QStringLiteral("Компьютер остался в прежней частной сети."),
                                                    outcome.logout->output),
                               again);
                return;
            }
            const bool withdrawn = outcome.state.known ? !outcome.state.serving : was(outcome.withdrawal, Result::Done);
            if (!withdrawn)
                offerRetry(QStringLiteral("Доступ не закрыт"),
                           Tailnet::toolFailure(QStringLiteral("Сервер по-прежнему открыт для устройств вашей частной сети: программа частной сети не сняла публикацию."),
                                                outcome.withdrawal->output),
                           again);
        });
}

void RemoteAccessFlow::explainUnknownState()
{
    offerRetry(QStringLiteral("Состояние частной сети неизвестно"),
               QStringLiteral("Программа частной сети не ответила, поэтому неизвестно, подключён ли компьютер к сети и открыт ли доступ. Убедитесь, что она запущена, и повторите попытку."),
               [this] { showRemoteAccess(); });
}

void RemoteAccessFlow::offerRetry(const QString& title, const QString& text, const std::function<void()>& again)
{
    if (ui.alert(ask(title, text, {QStringLiteral("Повторить"), QStringLiteral("Отмена")}, 1)).button == 0)
        again();
}

void RemoteAccessFlow::presentRemoteAccess(const Tailnet::State& state)
{
    if (!state.installed) {
        const AlertAnswer answer = ui.alert(
            ask(QStringLiteral("Удалённый доступ"),
                QStringLiteral("Сервер доступен только на этом компьютере и не принимает внешних подключений.\n\nДля работы с других устройств требуется частная сеть: соединения в ней устанавливаются напрямую и шифруются, открытые наружу порты не создаются.\n\nНеобходимая программа устанавливается отдельно, один раз."),
                {QStringLiteral("Как поставить"), QStringLiteral("Не сейчас")}, 1));
        if (answer.button == 0)
            ui.open(QUrl(PlatformProfile::running().tailscaleDownloadPage));
        return;
    }
    if (!state.known) {
        explainUnknownState();
        return;
    }
    if (!state.connected || !state.name) {
        chooseNetwork();
        return;
    }
    const QString address = state.address().value_or(QString());

    if (!state.serving) {
        const AlertAnswer answer = ui.alert(
            ask(QStringLiteral("Открыть удалённый доступ?"),
                QStringLiteral("Сервер будет доступен по адресу:\n\n%1\n\nАдрес доступен только устройствам вашей частной сети; каждое устройство добавляется отдельно. Публичных подключений не открывается, соединение защищено сертификатом.")
                    .arg(address),
                {QStringLiteral("Открыть доступ"), QStringLiteral("Сменить сеть"), QStringLiteral("Отмена")}, 2));
        if (answer.button == 0) {
            host.setStatusLine(QStringLiteral("Открываю удалённый доступ…"));
            // The calls may take several minutes in all; the text promises no less.
            ++working;
            progress.show(this, QStringLiteral("Открываю доступ и выпускаю сертификат — это может занять несколько минут…"));
            Tailnet::async<std::optional<QString>>(this, [] { return Tailnet::startServing(); },
                                                   [this](std::optional<QString> failure) {
                                                       --working;
                                                       if (ended)
                                                           return;
                                                       host.refresh();
                                                       progress.hide(this);
                                                       if (failure)
                                                           explainServeFailure(*failure);
                                                       else
                                                           showRemoteAccess();
                                                   });
        } else if (answer.button == 1) {
            leave(false, true);
        }
        return;
    }

    const bool serviceName = state.name->endsWith(QString::fromUtf8(BuildSettings::tailscaleDomainSuffix));
    QString text = address
        + QStringLiteral("\n\nЭто адрес сервера в частной сети. Подключение телефона или ноутбука выполняется отдельно через пункт «Устройства…»: там выдаются и одноразовый вход в сеть, и собственный ключ устройства.");
    if (serviceName)
        text += QStringLiteral("\n\nНа телефоне и на другом ноутбуке понадобится программа Tailscale — войдите в неё той же учётной записью. Без неё устройство в сеть попасть не сможет: это требование системы, а не Korvela.\n\niPhone и iPad:  %1\nМак и остальное:  %2")
                    .arg(QString::fromUtf8(BuildSettings::tailscaleStoreShort),
                         QString::fromUtf8(BuildSettings::tailscaleDownloadShort));
    if (Tailnet::scheme() == QLatin1String("http"))
        text += QStringLiteral("\n\nАдрес без замка — это нормально: соединение шифрует сама частная сеть, а сертификат для внутренних имён ваш шлюз не выпускает.");
    QStringList buttons{QStringLiteral("Готово"), QStringLiteral("Скопировать адрес")};
    if (serviceName)
        buttons << QStringLiteral("Скачать Tailscale");
    buttons << QStringLiteral("Закрыть доступ") << QStringLiteral("Сменить сеть");

    const QString chosen = ui.alert(ask(QStringLiteral("Доступ открыт"), text, buttons, 0)).buttonTitle;
    if (chosen == QStringLiteral("Скопировать адрес")) {
        ui.setClipboardText(address);
    } else if (chosen == QStringLiteral("Скачать Tailscale")) {
        ui.open(QUrl(QString::fromUtf8(BuildSettings::tailscaleDownload)));
    } else if (chosen == QStringLiteral("Закрыть доступ")) {
        leave(true, false);
    } else if (chosen == QStringLiteral("Сменить сеть")) {
        leave(true, true);
    }
}

void RemoteAccessFlow::chooseNetwork()
{
    const AlertAnswer answer = ui.alert(
        ask(QStringLiteral("Удалённый доступ"),
            QStringLiteral("Сервер доступен только на этом компьютере и не принимает внешних подключений. Это исключает обращение к архиву переписки из интернета.\n\nДля работы с других устройств — компьютера, ноутбука или телефона — они объединяются в частную сеть. Открытые наружу порты при этом не создаются.\n\nВыберите способ подключения."),
            {QStringLiteral("Войти своей учётной записью"), QStringLiteral("Открыть файл кода…"),
             QStringLiteral("Свой сервер"), QStringLiteral("Отмена")},
            3));
    switch (answer.button) {
    case 0:
        signIn(std::nullopt);
        break;
    case 1: {
        const AlertAnswer code = ui.alert(
            ask(QStringLiteral("Код подключения"),
                QStringLiteral("Код выдаёт администратор: файлом Korvela или QR-кодом.\n\nОткройте присланный файл — остальное произойдёт само. Файл можно также открыть двойным щелчком или перетащить на значок программы.\n\nНет файла или срок кода истёк — запросите новый по адресу %1. Коды одноразовые и живут недолго, поэтому просить стоит прямо перед подключением.")
                    .arg(Locations::current().supportEmail),
                {QStringLiteral("Открыть файл…"), QStringLiteral("Запросить код"), QStringLiteral("Отмена")}, 2));
        if (code.button == 0)
            emit codeFileWanted();
        else if (code.button == 1)
            emit codeRequestWanted();
        break;
    }
    case 2:
        signInToOwnServer();
        break;
    default:
        break;
    }
}

void RemoteAccessFlow::signInToOwnServer()
{
    Alert server = ask(QStringLiteral("Свой сервер частной сети"),
                       QStringLiteral("Укажите адрес сервера частной сети вашей организации. Откроется окно входа."),
                       {QStringLiteral("Войти"), QStringLiteral("Отмена")}, 1);
    server.fieldPlaceholder = QString::fromUtf8(BuildSettings::exampleServer);
    server.accessoryName = QStringLiteral("Адрес сервера частной сети");
    server.fieldSize = QSize(320, 24);
    const AlertAnswer answer = ui.alert(server);
    if (answer.button != 0)
        return;
    QString address = answer.fieldText.trimmed();
    if (address.isEmpty())
        return;
    if (!address.startsWith(QLatin1String("http")))
        address.prepend(QStringLiteral("https://"));
    signIn(address);
}

void RemoteAccessFlow::signIn(const std::optional<QString>& server)
{
    host.setStatusLine(QStringLiteral("Подключаюсь к сети…"));
    // Busy until the sign-in failed or the wait for the network has ended.
    ++working;
    progress.show(this, QStringLiteral("Открываю окно входа…"));
    Tailnet::login(
        this, server,
        [this](const Tailnet::SignInOutcome& outcome) {
            if (ended)
                return;
            using Kind = Tailnet::SignInOutcome::Kind;
            switch (outcome.kind) {
            case Kind::Link:
                ui.open(*outcome.link);
                progress.update(this, QStringLiteral("Жду, пока вы войдёте в браузере…"));
                waitForNetwork(0);
                return;
            case Kind::Done:
                // Nothing to do in the browser: see whether the computer is in the network.
                waitForNetwork(0);
                return;
            case Kind::AccessDenied:
                --working;
                host.refresh();
                progress.hide(this);
                explainAccessDenied();
                return;
            case Kind::Failed:
                --working;
                host.refresh();
                progress.hide(this);
                ui.alert({QStringLiteral("Вход не открылся"), outcome.reason});
                return;
            }
        },
        settings.signInWatchdog);
}

void RemoteAccessFlow::waitAfterJoin()
{
    ++working;
    progress.show(this, QStringLiteral("Устройство добавляется в сеть…"));
    waitForNetwork(0);
}

void RemoteAccessFlow::waitForNetwork(int attempt)
{
    Tailnet::async<bool>(this, [] { return Tailnet::state().connected; }, [this, attempt](bool connected) {
        if (ended)
            return;
        if (connected) {
            --working;
            host.refresh();
            progress.hide(this);
            showRemoteAccess();
        } else if (attempt >= lastNetworkAttempt) {
            --working;
            host.refresh();
            progress.hide(this);
            ui.alert({QStringLiteral("Устройство не появилось в сети"),
                      QStringLiteral("Проверьте подключение к интернету и повторите попытку.")});
        } else {
            QTimer::singleShot(settings.networkPollInterval, this, [this, attempt] { waitForNetwork(attempt + 1); });
        }
    });
}

void RemoteAccessFlow::explainAccessDenied()
{
    const QString command = QString::fromLatin1(Tailnet::operatorCommand);
    const AlertAnswer answer = ui.alert(
        ask(QStringLiteral("Нет прав на управление частной сетью"),
            QStringLiteral("Программа частной сети принимает команды только от администратора компьютера. Чтобы Korvela могла ею управлять, один раз выполните в терминале команду:\n\n%1\n\nЗатем повторите попытку.")
                .arg(command),
            {QStringLiteral("Скопировать команду"), QStringLiteral("Понятно")}, 1));
    if (answer.button == 0)
        ui.setClipboardText(command);
}

void RemoteAccessFlow::explainServeFailure(const QString& failure)
{
    if (Tailnet::accessDenied(failure)) {
        explainAccessDenied();
        return;
    }
    const std::optional<QUrl> link = firstLink(failure);
    const QString lower = failure.toLower();
    Alert explained;
    if (lower.contains(QLatin1String("not enabled"))) {
        explained.title = QStringLiteral("Выдача сервисов в сети не включена");
        explained.text = QStringLiteral("В вашей частной сети не разрешена публикация сервисов. Это включается один раз в личном кабинете, по отдельной ссылке.\n\nПосле включения вернитесь в программу и повторите «Удалённый доступ…».");
    } else if (lower.contains(QLatin1String("cert"))) {
        explained.title = QStringLiteral("Выдача сертификатов не включена");
        explained.text = QStringLiteral("Для доступа по защищённому адресу в личном кабинете частной сети требуется однократно включить выдачу сертификатов — раздел DNS, параметр HTTPS.\n\nПосле этого вернитесь в программу и повторите «Удалённый доступ…».");
    } else {
        explained.title = QStringLiteral("Удалённый доступ не включён");
        explained.text = Tailnet::toolFailure(QStringLiteral("Программа частной сети не опубликовала сервер."), failure);
    }
    explained.buttons = link ? QStringList{QStringLiteral("Открыть страницу включения"), QStringLiteral("Позже")}
                             : QStringList{QStringLiteral("Понятно")};
    if (link)
        explained.dismissButton = 1;
    if (ui.alert(explained).button == 0 && link)
        ui.open(*link);
}

std::optional<QUrl> RemoteAccessFlow::firstLink(const QString& in)
{
    static const QString around = QStringLiteral(".,;)»\"");
    for (QString word : Tailnet::words(in)) {
        while (!word.isEmpty() && around.contains(word.front()))
            word.remove(0, 1);
        while (!word.isEmpty() && around.contains(word.back()))
            word.chop(1);
        if (std::optional<QUrl> link = Tailnet::httpsLink(word))
            return link;
    }
    return std::nullopt;
}

void RemoteAccessFlow::copyRemoteAddress()
{
    const std::optional<QString> address = last.address();
    if (!address)
        return;
    // Said only once the clipboard holds it: a desktop may refuse a copy from the tray.
    QPointer<RemoteAccessFlow> self(this);
    ui.copy(*address, QStringLiteral("Скопировать адрес для других устройств"), [self] {
        if (self && !self->ended)
            self->host.setStatusLine(QStringLiteral("Адрес скопирован"));
    });
}

void RemoteAccessFlow::apply(const Tailnet::State& state)
{
    last = state;
    emit stateChanged();
}

void RemoteAccessFlow::shutDown()
{
    ended = true;
}
