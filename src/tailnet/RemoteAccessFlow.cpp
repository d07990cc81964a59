#include "tailnet/RemoteAccessFlow.h"

#include <QPointer>

#include "BuildSettings.h"
#include "platform/Desktop.h"
#include "platform/FlowHost.h"
#include "platform/Locations.h"
#include "platform/PlatformProfile.h"
#include "platform/Waiting.h"
#include "tailnet/Process.h"

#include <QPointer>
#include <QTimer>

#include <thread>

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
// How often "Удалённый доступ…" reads the state again while the client is connecting,
// one poll interval apart: about ten seconds, as long as that usually takes.
constexpr int startingRereads = 5;
// Polls with the approval pending before it is explained without the tool's link.
constexpr int approvalPollsWithoutLink = 3;

// Reads the state; while the client is still connecting, reads it again a few times.
Tailnet::State settledState(std::chrono::milliseconds pause)
{
    Tailnet::State state = Tailnet::state();
    for (int i = 0; i < startingRereads && state.known && state.client == Tailnet::Client::Starting; ++i) {
        if (Tailnet::detail::quitting())
            break;
        std::this_thread::sleep_for(pause);
        state = Tailnet::state();
    }
    return state;
}

// The network gives no names: what the address is, and why.
const QString addressNote = QStringLiteral("\n\nИмена устройств в этой частной сети не включены, поэтому указан адрес, который сеть выдала этому компьютеру: по одному имени другие устройства его не найдут.");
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

RemoteAccessFlow::~RemoteAccessFlow()
{
    signInUnderway.giveUp();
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
    // A client that is still connecting (for seconds after every start) is given that
    // long before anything is offered.
    inBackground<Tailnet::State>(QStringLiteral("Проверяю подключение к частной сети…"),
                                 [pause = settings.networkPollInterval] { return settledState(pause); },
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
                const bool left = outcome.state.known ? outcome.state.client == Tailnet::Client::SignedOut
                                                      : was(outcome.logout, Result::Done);
                if (left)
                    chooseNetwork();
                else
                    offerRetry(QStringLiteral("Не удалось выйти из сети"),
                               Tailnet::toolFailure(QStringLiteral("Компьютер остался в прежней частной сети."),
                                                    outcome.logout->output),
                               again);
                return;
            }
            // Only "serve status" can say the publication is gone; where it has no answer (a
            // stopped client keeps its publication), the calls' own ends decide.
            const bool withdrawn = outcome.state.known && outcome.state.servingKnown ? !outcome.state.serving
                                                                                      : was(outcome.withdrawal, Result::Done);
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
    const auto again = [this] { showRemoteAccess(); };
    if (!state.connected) {
        switch (state.client) {
        case Tailnet::Client::Starting:
            offerRetry(QStringLiteral("Частная сеть подключается"),
                       QStringLiteral("Компьютер уже вошёл в частную сеть, соединение ещё устанавливается. Обычно это занимает несколько секунд — повторите попытку чуть позже."),
                       again);
            return;
        case Tailnet::Client::NeedsApproval:
            explainApproval(false);
            return;
        case Tailnet::Client::Stopped:
            offerRetry(QStringLiteral("Частная сеть выключена"),
                       QStringLiteral("Компьютер вошёл в частную сеть, но программа частной сети на нём выключена, поэтому другие устройства до сервера сейчас не достанут. Если доступ был открыт, он заработает снова, когда программа включится.\n\nВключите программу частной сети и повторите попытку."),
                       again);
            return;
        case Tailnet::Client::SignedOut:
        case Tailnet::Client::Running:
            chooseNetwork();
            return;
        }
    }
    if (!state.address()) {
        offerRetry(QStringLiteral("Адреса в сети пока нет"),
                   QStringLiteral("Компьютер в частной сети, но сеть не сообщила ни его имени, ни адреса, по которому до него достучались бы другие устройства. Обычно адрес появляется через несколько секунд — повторите попытку."),
                   again);
        return;
    }
    const QString address = *state.address();
    const QString note = state.byAddress ? addressNote : QString();

    if (!state.serving) {
        const AlertAnswer answer = ui.alert(
            ask(QStringLiteral("Открыть удалённый доступ?"),
                QStringLiteral("Сервер будет доступен по адресу:\n\n%1\n\nАдрес доступен только устройствам вашей частной сети; каждое устройство добавляется отдельно. Публичных подключений не открывается, соединение защищено сертификатом.")
                        .arg(address)
                    + note,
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
        + QStringLiteral("\n\nЭто адрес сервера в частной сети. Подключение телефона или ноутбука выполняется отдельно через пункт «Устройства…»: там выдаются и одноразовый вход в сеть, и собственный ключ устройства.")
        + note;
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
    const int round = beginWait(QStringLiteral("Открываю окно входа…"));
    Tailnet::forgetApprovalLink();
    signInUnderway = Tailnet::login(
        this, server,
        [this, round](const Tailnet::SignInOutcome& outcome) {
            if (ended || round != waitRound)
                return;
            using Kind = Tailnet::SignInOutcome::Kind;
            switch (outcome.kind) {
            case Kind::Link:
                ui.open(*outcome.link);
                progress.update(this, QStringLiteral("Жду, пока вы войдёте в браузере…"));
                waitForNetwork(0);
                return;
            case Kind::Approval:
                // Signed in already: the wait says what is missing.
            case Kind::Done:
                // Nothing to do in the browser: see whether the computer is in the network.
                waitForNetwork(0);
                return;
            case Kind::AccessDenied:
                endWait(false);
                explainAccessDenied();
                return;
            case Kind::Failed:
                endWait(false);
                ui.alert({QStringLiteral("Вход не открылся"), outcome.reason});
                return;
            }
        },
        settings.signInWatchdog);
}

void RemoteAccessFlow::waitAfterJoin()
{
    beginWait(QStringLiteral("Устройство добавляется в сеть…"));
    waitForNetwork(0);
}

int RemoteAccessFlow::beginWait(const QString& text)
{
    endWait(true);
    waitActive = true;
    approvalExplained = false;
    approvalPolls = 0;
    ++working;
    const int round = ++waitRound;
    progress.show(this, text, [this, round] {
        if (round == waitRound)
            endWait(true);
    });
    return round;
}

void RemoteAccessFlow::endWait(bool giveUp)
{
    if (!waitActive)
        return;
    waitActive = false;
    ++waitRound;
    --working;
    if (giveUp)
        signInUnderway.giveUp();
    signInUnderway = {};
    host.refresh();
    progress.hide(this);
}

void RemoteAccessFlow::waitForNetwork(int attempt)
{
    const int round = waitRound;
    Tailnet::async<Tailnet::State>(this, [] { return Tailnet::state(); }, [this, attempt, round](Tailnet::State state) {
        if (ended || round != waitRound)
            return;
        const auto next = [this, round](int number) {
            QTimer::singleShot(settings.networkPollInterval, this, [this, round, number] {
                if (!ended && round == waitRound)
                    waitForNetwork(number);
            });
        };
        if (state.connected) {
            // The sign-in's tool ends by itself once the computer is in.
            endWait(false);
            Tailnet::forgetApprovalLink();
            showRemoteAccess();
        } else if (state.client == Tailnet::Client::NeedsApproval) {
            // The administrator decides when: no limit, and the attempts do not count.
            progress.update(this, QStringLiteral("Компьютер ждёт одобрения администратора частной сети…"));
            ++approvalPolls;
            if (!approvalExplained && (Tailnet::approvalLink() || approvalPolls >= approvalPollsWithoutLink)) {
                approvalExplained = true;
                if (!explainApproval(true) || ended || round != waitRound)
                    return;
            }
            next(attempt);
        } else if (attempt >= lastNetworkAttempt) {
            endWait(true);
            ui.alert({QStringLiteral("Устройство не появилось в сети"),
                      QStringLiteral("Проверьте подключение к интернету и повторите попытку.")});
        } else {
            next(attempt + 1);
        }
    });
}

bool RemoteAccessFlow::explainApproval(bool during)
{
    // The link as the tool wrote it, percent-encoded: nothing in it can reorder the text.
    const std::optional<QUrl> link = Tailnet::approvalLink();
    QString text = QStringLiteral("Компьютер вошёл в частную сеть, но эта сеть принимает новые устройства только после одобрения администратора. Удалённый доступ можно будет открыть, как только администратор одобрит этот компьютер.");
    if (link)
        text += QStringLiteral("\n\nСтраница для администратора:\n%1").arg(link->toString(QUrl::FullyEncoded));
    else
        text += QStringLiteral("\n\nАдминистратор одобряет компьютер в панели управления частной сетью.");
    QStringList buttons{during ? QStringLiteral("Ждать") : QStringLiteral("Ждать одобрения")};
    if (link)
        buttons << QStringLiteral("Открыть страницу") << QStringLiteral("Скопировать ссылку");
    buttons << (during ? QStringLiteral("Прервать") : QStringLiteral("Сменить сеть"));
    if (!during)
        buttons << QStringLiteral("Отмена");
    // Closing the dialog changes nothing: the wait goes on, or nothing begins.
    const int harmless = during ? 0 : int(buttons.size()) - 1;
    const QString chosen = ui.alert(ask(QStringLiteral("Нужно одобрение администратора"), text, buttons, harmless)).buttonTitle;
    if (chosen == QStringLiteral("Открыть страницу")) {
        ui.open(*link);
    } else if (chosen == QStringLiteral("Скопировать ссылку")) {
        ui.setClipboardText(link->toString(QUrl::FullyEncoded));
    } else if (chosen == QStringLiteral("Прервать")) {
        endWait(true);
        return false;
    } else if (chosen == QStringLiteral("Сменить сеть")) {
        leave(false, true);
        return false;
    } else if (chosen == QStringLiteral("Ждать одобрения")) {
        beginWait(QStringLiteral("Компьютер ждёт одобрения администратора частной сети…"));
        approvalExplained = true;
        waitForNetwork(0);
        return true;
    }
    return during;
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
    signInUnderway.giveUp();
}
