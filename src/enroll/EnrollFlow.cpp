#include "enroll/EnrollFlow.h"

#include "platform/ComputerName.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/FlowHost.h"
#include "platform/Locations.h"
#include "platform/Waiting.h"
#include "tailnet/RemoteAccessFlow.h"
#include "tailnet/Tailnet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>

namespace {
// Code files hold a few lines of a few hundred bytes each.
constexpr qint64 codeFileLimit = 2 * 1024 * 1024;

const QString refusedTitle = QStringLiteral("Подключение не выполнено");

// hostname, else device, else "это устройство".
QString deviceName(const Enroll::Payload& payload)
{
    if (payload.hostname)
        return *payload.hostname;
    if (payload.device)
        return *payload.device;
    return QStringLiteral("это устройство");
}

// The host of login_server, else the whole text.
QString networkOf(const Enroll::Payload& payload)
{
    const QString host = QUrl(payload.loginServer).host();
    return host.isEmpty() ? payload.loginServer : host;
}
} // namespace

EnrollFlow::EnrollFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , progress(waiting)
    , host(host)
{
}

void EnrollFlow::application(const QList<QUrl>& urls)
{
    // A link handed over while the app quits would open an alert that holds the quit.
    if (urls.isEmpty() || ended)
        return;
    const QUrl& first = urls.constFirst();
    if (first.isLocalFile())
        openFile(first.toLocalFile());
    else
        enroll(first.toString(QUrl::FullyEncoded), std::nullopt, false);
}

bool EnrollFlow::applicationOpenFile(const QString& path)
{
    if (ended)
        return false;
    openFile(path);
    return true;
}

void EnrollFlow::handOver(const QStringList& items)
{
    if (items.isEmpty())
        return;
    // One round of questions: what came with the first is what the user meant.
    const QString& first = items.constFirst();
    if (QDir::isAbsolutePath(first))
        applicationOpenFile(first);
    else
        application({QUrl(first)});
}

void EnrollFlow::openEnrollFile()
{
    // Code files arrive by mail or messenger, which save them in Downloads.
    const std::optional<QString> chosen = ui.chooseFile({QStringLiteral("Выберите файл кода подключения"),
                                                         QStringLiteral("Подключить"),
                                                         {QStringLiteral("*.korvela"), QStringLiteral("*.txt")},
                                                         QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)});
    if (chosen)
        openFile(*chosen);
}

void EnrollFlow::openFile(const QString& path)
{
    // A hand-over that arrives while the app quits (its event loop still turns while the
    // backend stops) opens nothing: a dialog then would hold the quit.
    if (ended)
        return;
    // Checking thousands of signatures takes a while: read and checked on a worker, the
    // outcome taken up on the main thread while the flow still stands.
    struct Outcome {
        std::optional<Enroll::Bundle> bundle;
        bool tooLarge = false;
    };
    QPointer<EnrollFlow> self(this);
    QThreadPool::globalInstance()->start([self, path] {
        Outcome outcome;
        QFile file(path);
        // Only a regular file: opening a pipe or a device could wait for ever.
        if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.read(codeFileLimit + 1);
            outcome.tooLarge = bytes.size() > codeFileLimit;
            if (!outcome.tooLarge && !file.error())
                if (const std::optional<QString> text = decodeUtf8(bytes))
                    outcome.bundle = Enroll::parseBundle(*text);
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, outcome] {
            if (!self || self->ended)
                return;
            if (outcome.tooLarge)
                self->ui.alert({QStringLiteral("Файл слишком большой"),
                                QStringLiteral("Файл кода подключения занимает несколько килобайт, а этот больше %1 МБ. Проверьте, что выбран нужный файл.")
                                    .arg(codeFileLimit / (1024 * 1024))});
            else if (!outcome.bundle)
                self->ui.alert({QStringLiteral("Файл не прочитался"), QStringLiteral("Проверьте, что это файл кода подключения.")});
            else
                self->adopt(*outcome.bundle);
        }, Qt::QueuedConnection);
    });
}

void EnrollFlow::adopt(const Enroll::Bundle& bundle)
{
    const std::optional<Enroll::Parsed> picked = bundle.preferred(QStringLiteral("server"));
    if (!picked) {
        ui.alert({refusedTitle, bundle.rejected.isEmpty() ? Enroll::message(Enroll::Failure::malformed)
                                                          : Enroll::message(bundle.rejected.constFirst())});
        return;
    }

    std::optional<Keyring> loaded = Keyring::tryLoad();
    if (!loaded) {
        if (!replaceDamagedKeyring())
            return;
        loaded = Keyring();
    }
    Keyring keyring = std::move(*loaded);
    const int added = keyring.adopt(bundle.codes);
    // The user is told to keep the file whenever its codes are not safely here.
    const bool kept = keyring.save();
    if (!kept && bundle.codes.size() >= 2) {
        ui.alert({QStringLiteral("Коды не сохранены"),
                  QStringLiteral("Коды для других устройств не удалось записать в папку с данными. Не удаляйте файл кода: он ещё понадобится.\n\nПроверьте, что на диске есть место и папка с данными доступна для записи, и откройте файл снова.")});
        return;
    }

    // A file of one code that the network has refused: nothing in it can be used.
    if (added == 0 && bundle.codes.size() < 2 && keyring.isSpent(picked->code)) {
        ui.alert({refusedTitle, QStringLiteral("Код из этого файла больше не действует — запросите новый")});
        return;
    }

    // A code whose join ended without a verdict was given back: the same file may try again.
    const bool pickedFree = std::any_of(keyring.slotList.cbegin(), keyring.slotList.cend(), [&](const Keyring::Slot& slot) {
        return slot.code == picked->code && !slot.device;
    });
    if (added == 0 && !pickedFree && (keyring.slotList.size() >= 2 || keyring.isSpent(picked->code))) {
        const qsizetype freeSlots = keyring.free().size();
        QString text = QStringLiteral("Все коды из этого файла уже приняты раньше.");
        text += freeSlots > 0
            ? QStringLiteral(" Свободных ключей сети: %1 — выдать их можно через «Устройства…».").arg(freeSlots)
            : QStringLiteral(" Свободных ключей сети не осталось: все выданы. Если устройства заводятся заново, обнулите их в «Устройства…», а затем откройте новую пачку.");
        ui.alert({QStringLiteral("Новых кодов в файле нет"), text});
        return;
    }

    if (bundle.codes.size() < 2) {
        // A single code is confirmed by the join's own question; its slot stays free.
        enroll(picked->code, std::nullopt, false);
        return;
    }

    QStringList others;
    for (const Keyring::Slot& slot : keyring.free())
        if (slot.code != picked->code)
            others << slot.title;
    Alert ask;
    ask.title = QStringLiteral("Подключить этот компьютер к сети?");
    ask.text = QStringLiteral("Этот компьютер будет подключён как «%1» к сети %2.\n\nКоды для остальных устройств (%3) сохранятся здесь. Файл больше не понадобится: выберите «Добавить устройство…», и код для телефона появится на экране.")
                   .arg(picked->title(), networkOf(picked->payload), others.join(QStringLiteral(", ")));
    if (!bundle.rejected.isEmpty())
        ask.text += QStringLiteral("\n\nСтрок в файле не принято: %1 — %2.")
                        .arg(bundle.rejected.size())
                        .arg(Enroll::message(bundle.rejected.constFirst()));
    ask.buttons = {QStringLiteral("Подключить"), QStringLiteral("Отмена")};
    ask.dismissButton = 1;
    if (ui.alert(ask).button != 0)
        return; // the adopted codes stay in the key ring
    enroll(picked->code, keyring, true);
}

void EnrollFlow::enroll(const QString& code, std::optional<Keyring> keyring, bool confirmed)
{
    if (ended)
        return;
    const Enroll::Result parsed = Enroll::parse(code);
    if (const Enroll::Failure* failure = std::get_if<Enroll::Failure>(&parsed)) {
        ui.alert({refusedTitle, Enroll::message(*failure)});
        return;
    }
    const Enroll::Payload payload = std::get<Enroll::Payload>(parsed);
    const QString name = deviceName(payload);
    const QString network = networkOf(payload);

    if (!confirmed) {
        Alert ask;
        ask.title = QStringLiteral("Подключить устройство?");
        ask.text = QStringLiteral("Устройство «%1» будет подключено к сети %2.\n\nПосле подключения Korvela станет доступна с других ваших устройств в этой сети.")
                       .arg(name, network);
        ask.buttons = {QStringLiteral("Подключить"), QStringLiteral("Отмена")};
        ask.dismissButton = 1;
        if (ui.alert(ask).button != 0)
            return;
    }

    // Claimed before the join. A refused code is spent for good; a join that ended without
    // a verdict on the code gives the claim back. A claim that is not kept would leave
    // this computer's code free to be handed out again.
    const bool claimed = keyring.has_value();
    if (keyring) {
        // The key ring as it is now: another code file may have come in while the question
        // was open. (The copy given stands in only when the code is missing from it.)
        const std::optional<Keyring> now = Keyring::tryLoad();
        if (!now) {
            ui.alert({refusedTitle, Keyring::damagedText()
                                        + QStringLiteral("\n\nКод этого компьютера не отмечен в нём как занятый, поэтому подключение не начато. Откройте файл кода снова: программа предложит завести новый список.")});
            return;
        }
        if (std::any_of(now->slotList.cbegin(), now->slotList.cend(), [&](const Keyring::Slot& s) { return s.code == code; }))
            keyring = now;
        keyring->claim(code, name);
        if (!keyring->save()) {
            ui.alert({refusedTitle,
                      QStringLiteral("Не удалось записать в папку с данными, что код этого компьютера занят. Не удаляйте файл кода: он ещё понадобится.\n\nПроверьте, что на диске есть место и папка с данными доступна для записи, и откройте файл снова.")});
            return;
        }
    }

    host.setStatusLine(QStringLiteral("Подключаюсь к сети…"));
    progress.show(this, QStringLiteral("Подключаю устройство «%1» к сети %2…").arg(name, network));
    Tailnet::async<Tailnet::JoinOutcome>(
        this, [payload] { return Tailnet::connect(payload); },
        [this, code, claimed](Tailnet::JoinOutcome outcome) {
            using Verdict = Tailnet::JoinOutcome::Verdict;
            if (outcome.verdict == Verdict::Rejected || (claimed && outcome.verdict != Verdict::Joined)) {
                Keyring now = Keyring::load();
                if (outcome.verdict == Verdict::Rejected)
                    now.spend(code);
                else
                    now.release(code);
                // Not kept: the slot stays claimed, which never hands the code out twice.
                static_cast<void>(now.save());
            }
            if (ended)
                return;
            host.refresh();
            if (outcome.verdict == Verdict::Joined) {
                // The wait for the network takes the window over from here.
                emit joined();
                progress.hide(this);
                return;
            }
            progress.hide(this);
            if (outcome.verdict == Verdict::AccessDenied)
                emit accessDenied();
            else
                ui.alert({refusedTitle, outcome.message});
        });
}

bool EnrollFlow::replaceDamagedKeyring()
{
    const QString aside = Keyring::asideFile();
    Alert ask;
    ask.title = Keyring::damagedTitle();
    ask.text = Keyring::damagedText()
        + QStringLiteral("\n\nЕсли продолжить, коды из открытого файла сохранятся в новый список, а старый файл останется в той же папке под именем «%1»: из него ещё можно будет восстановить коды.")
              .arg(QFileInfo(aside).fileName());
    ask.buttons = {QStringLiteral("Завести новый список"), QStringLiteral("Отмена")};
    ask.dismissButton = 1;
    if (!aside.isEmpty() && ui.alert(ask).button != 0)
        return false;
    if (!Keyring::setAside(aside)) {
        ui.alert({QStringLiteral("Коды не сохранены"),
                  QStringLiteral("Повреждённый список ключей сети не удалось переименовать, поэтому новый не заведён и старый файл не тронут. Не удаляйте файл кода: он ещё понадобится.\n\nПроверьте, что папка с данными доступна для записи, и откройте файл снова.")});
        return false;
    }
    return true;
}

void EnrollFlow::requestCode()
{
    QString computer = userVisibleComputerName();
    if (computer.isEmpty())
        computer = QStringLiteral("компьютер");
    const QString subject = QStringLiteral("Код подключения для Korvela");
    const QString body = QStringLiteral("Здравствуйте!\n\nПрошу выдать код подключения для компьютера «%1».\n\n(отправлено из программы «Korvela Server»)").arg(computer);
    const QUrl link = QUrl::fromEncoded("mailto:" + QUrl::toPercentEncoding(Locations::current().supportEmail, "@")
                                            + "?subject=" + QUrl::toPercentEncoding(subject)
                                            + "&body=" + QUrl::toPercentEncoding(body),
                                        QUrl::StrictMode);
    if (link.isValid())
        ui.open(link);
}

void EnrollFlow::shutDown()
{
    ended = true;
}

void connectEnrollmentToRemoteAccess(EnrollFlow& enroll, RemoteAccessFlow& remote)
{
    QObject::connect(&remote, &RemoteAccessFlow::codeFileWanted, &enroll, &EnrollFlow::openEnrollFile);
    QObject::connect(&remote, &RemoteAccessFlow::codeRequestWanted, &enroll, &EnrollFlow::requestCode);
    QObject::connect(&enroll, &EnrollFlow::joined, &remote, &RemoteAccessFlow::waitAfterJoin);
    QObject::connect(&enroll, &EnrollFlow::accessDenied, &remote, &RemoteAccessFlow::explainAccessDenied);
}
