#include "devices/DevicesFlow.h"

#include "devices/DeviceFile.h"
#include "devices/QrCode.h"
#include "enroll/Keyring.h"
#include "platform/Background.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/FlowHost.h"
#include "platform/PlatformProfile.h"
#include "platform/Waiting.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace {
struct Kind {
    QString shown;
    bool handheld; // a phone or tablet: gets the QR code
};

Kind kindOf(const QString& role)
{
    const QString r = role.toLower();
    if (r == QLatin1String("mac"))
        return {QStringLiteral("Mac"), false};
    if (r == QLatin1String("iphone"))
        return {QStringLiteral("iPhone"), true};
    if (r == QLatin1String("ipad"))
        return {QStringLiteral("iPad"), true};
    return {QStringLiteral("Устройство"), false};
}

// Keys are tens of characters, a signed token a few hundred; this still leaves room
// for the code beside it in the QR code.
constexpr qsizetype maxKeyLength = 1024;

// An access key goes into the file as one line and back to the server as a bearer
// token: letters, digits, "-._~+/", then perhaps "=" padding. Anything else, or a text
// longer than any key, is no key and is neither written nor encoded.
bool usableKey(const QString& key)
{
    if (key.isEmpty() || key.size() > maxKeyLength)
        return false;
    qsizetype end = key.size();
    while (end > 0 && key.at(end - 1) == QLatin1Char('='))
        --end;
    if (end == 0)
        return false;
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t c = key.at(i).unicode();
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!plain && c != u'-' && c != u'.' && c != u'_' && c != u'~' && c != u'+' && c != u'/')
            return false;
    }
    return true;
}

// A name is whatever the backend holds, up to the size of its whole list: shown, it is
// cut to what fits a line, so one device cannot push the others out of the dialog.
QString shownName(const QString& name)
{
    constexpr qsizetype longest = 80;
    if (name.size() <= longest)
        return name;
    qsizetype kept = longest - 1;
    if (name.at(kept - 1).isHighSurrogate())
        --kept;
    return name.left(kept) + QChar(0x2026);
}

// The main dialog's text: thousands of devices make a long one, so it is put together
// off the main thread.
QString devicesText(const QList<DeviceEntry>& devices)
{
    if (devices.isEmpty())
        return QStringLiteral("Пока ни одного. Со своего компьютера вход по главному паролю — он и остаётся главным.\n\nДля телефона и ноутбука выдайте отдельное устройство: получите файл, в котором сразу вход в сеть, адрес этого компьютера и ключ доступа. Потерянное устройство отзывается одно, не трогая других.");
    QString text = QStringLiteral("Заведены:\n\n");
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += QStringLiteral("  • ") + shownName(devices[i].name) + QStringLiteral(" — заходило: ")
            + devices[i].seen.value_or(QStringLiteral("ни разу"));
    }
    return text;
}
} // namespace

DevicesFlow::DevicesFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, DeviceCallLimits limits, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , waiting(waiting)
    , host(host)
    , limits(limits)
{
}

template <typename T>
void DevicesFlow::call(const QString& note, std::function<T()> work, std::function<void(T)> then)
{
    devicesBusy = true;
    std::function<void()> doneWaiting = waiting.briefly(this, note);
    inBackground<T>(this, std::move(work), [this, doneWaiting, then = std::move(then)](T result) {
        doneWaiting();
        devicesBusy = false;
        // After shutDown nothing more is shown.
        if (!ended)
            then(std::move(result));
    });
}

bool DevicesFlow::stillBusy()
{
    if (ended)
        return true;
    if (!devicesBusy)
        return false;
    // A second "Устройства…" while a call runs only brings the waiting window forward.
    waiting.raise(this);
    return true;
}

void DevicesFlow::shutDown()
{
    ended = true;
}

void DevicesFlow::revoke(const QList<DeviceEntry>& devices)
{
    Alert ask;
    ask.title = QStringLiteral("Отозвать доступ?");
    ask.text = QStringLiteral("Устройство перестанет входить сразу. Остальные не затрагиваются — у каждого свой ключ.\n\nВернуть доступ можно, выдав устройство заново.");
    for (const DeviceEntry& device : devices)
        ask.popupItems << shownName(device.name);
    ask.popupSelected = 0;
    ask.accessoryName = QStringLiteral("Устройство");
    ask.buttons = {QStringLiteral("Отозвать"), QStringLiteral("Отмена")};
    ask.dismissButton = 1;
    const AlertAnswer answer = ui.alert(ask);
    if (answer.button != 0 || answer.popupSelected < 0 || answer.popupSelected >= devices.size())
        return;

    const DeviceEntry device = devices.at(answer.popupSelected);
    call<bool>(QStringLiteral("Отзываю доступ…"), [id = device.id, limits = limits] { return revokeDevice(id, limits); },
               [this, device](bool revoked) {
                   if (revoked)
                       ui.alert({QStringLiteral("Доступ отозван"), QStringLiteral("Устройство «%1» больше не войдёт.").arg(shownName(device.name))});
                   else
                       ui.alert({QStringLiteral("Не удалось отозвать"), QStringLiteral("Сервер не ответил. Проверьте, что он запущен, и попробуйте снова.")});
               });
}

void DevicesFlow::clear(const QList<DeviceEntry>& devices)
{
    Alert ask;
    ask.style = Alert::Style::Warning;
    ask.title = QStringLiteral("Обнулить устройства?");
    const QString intro = devices.isEmpty()
        ? QStringLiteral("Заведённых устройств нет — будут убраны израсходованные ключи сети, те, что висят в выдаче именами прежних устройств.")
        : QStringLiteral("Все заведённые устройства (%1) перестанут входить. На каждом придётся завести доступ заново.").arg(devices.size());
    ask.text = intro + QStringLiteral("\n\nГлавный пароль остаётся — с этого компьютера вы войдёте как обычно. Неиспользованные ключи сети тоже остаются.\n\nОтменить это нельзя.");
    ask.buttons = {QStringLiteral("Обнулить"), QStringLiteral("Отмена")};
    // Return cancels; the destructive button has no key of its own.
    ask.returnButton = 1;
    ask.dismissButton = 1;
    if (ui.alert(ask).button != 0)
        return;
    call<std::optional<int>>(QStringLiteral("Обнуляю устройства…"), [limits = limits] { return clearDevices(limits); },
                             [this](std::optional<int> removed) { clearDone(removed); });
}

void DevicesFlow::clearDone(const std::optional<int>& removed)
{
    const std::optional<Keyring> loaded = Keyring::tryLoad();
    Keyring keyring = loaded.value_or(Keyring{});
    int forgotten = keyring.forgetIssued();
    // Spent codes that could not be kept as removed are not reported as removed.
    const bool kept = forgotten == 0 || keyring.save();
    if (!kept) {
        forgotten = 0;
        keyring = Keyring::load();
    }
    host.refresh();

    QString text = removed
        ? QStringLiteral("Устройств отключено: %1.").arg(*removed)
        : QStringLiteral("Сервер не ответил, ключи доступа устройств остались. Когда он запустится, обнулите ещё раз.");
    if (forgotten > 0)
        text += QStringLiteral(" Израсходованных ключей сети убрано: %1.").arg(forgotten);
    if (!kept)
        text += QStringLiteral(" Израсходованные ключи сети убрать не удалось: список ключей не записался в папку с данными. Проверьте место на диске и обнулите ещё раз.");
    const qsizetype free = keyring.free().size();
    if (!loaded)
        text += QStringLiteral("\n\nСписок ключей сети повреждён, поэтому израсходованные ключи не убраны, а свободные не видны. Откройте файл кода подключения ещё раз: программа предложит завести новый список, а старый файл сохранит рядом.");
    else if (free > 0)
        text += QStringLiteral("\n\nСвободных ключей сети: %1.").arg(free);
    else
        text += QStringLiteral("\n\nСвободных ключей сети не осталось — чтобы подключать устройства к сети, откройте новую пачку кодов.");
    ui.alert({removed ? QStringLiteral("Устройства обнулены") : QStringLiteral("Обнулено наполовину"), text});
}

void DevicesFlow::addDevice()
{
    if (stillBusy())
        return;
    std::optional<Keyring> loaded = Keyring::tryLoad();
    if (!loaded) {
        keyringDamaged();
        return;
    }
    const QList<Keyring::Slot> free = loaded->free();
    if (free.isEmpty()) {
        ui.alert({QStringLiteral("Свободных кодов нет"),
                  QStringLiteral("Все коды из файла уже выданы. Запросите новую пачку у того, кто выдал предыдущую.")});
        return;
    }

    Alert choice;
    choice.title = QStringLiteral("Какое устройство подключаем?");
    choice.text = QStringLiteral("Выберите конкретное устройство из пачки. Для iPhone и iPad после выдачи появится QR; тот же код сохранится файлом на рабочий стол.\n\nКод одноразовый: после подключения он больше не сработает.");
    for (const Keyring::Slot& slot : free)
        choice.popupItems << kindOf(slot.role).shown + QStringLiteral(" — ") + slot.title;
    choice.popupSelected = 0;
    choice.accessoryName = QStringLiteral("Устройство");
    choice.buttons = {QStringLiteral("Выдать код"), QStringLiteral("Отмена")};
    choice.dismissButton = 1;
    const AlertAnswer answer = ui.alert(choice);
    if (answer.button != 0)
        return;

    const QString code = answer.popupSelected >= 0 && answer.popupSelected < free.size()
        ? free.at(answer.popupSelected).code
        : QString();
    // The key ring as it is now: a code file opened while the choice was open may have
    // added codes, and the chosen one must still be free.
    loaded = Keyring::tryLoad();
    if (!loaded) {
        keyringDamaged();
        return;
    }
    Keyring keyring = std::move(*loaded);
    const QList<Keyring::Slot> freeNow = keyring.free();
    auto chosen = std::find_if(freeNow.cbegin(), freeNow.cend(), [&](const Keyring::Slot& s) { return s.code == code; });
    if (code.isEmpty() || chosen == freeNow.cend()) {
        ui.alert({QStringLiteral("Не удалось выбрать устройство"),
                  QStringLiteral("Список кодов изменился. Откройте «Устройства» и попробуйте ещё раз.")});
        return;
    }
    const Keyring::Slot slot = *chosen;
    if (!keyring.issue(slot.code, slot.title))
        return;
    // Marked as issued only once that is kept: otherwise the code could go out twice.
    if (!keyring.save()) {
        ui.alert({QStringLiteral("Код не выдан"),
                  QStringLiteral("Не удалось записать список ключей сети в папку с данными, поэтому код не выдан. Проверьте, что на диске есть место и папка с данными доступна для записи, и выдайте устройство снова.")});
        return;
    }
    host.refresh();

    const std::optional<QString> name = host.networkName();
    // The key is checked, the file's text made and its QR code drawn off the main thread.
    call<PreparedDevice>(
        QStringLiteral("Выдаю ключ доступа…"),
        [slot, name, limits = limits] {
            PreparedDevice prepared;
            prepared.issued = issueDevice(slot.title, limits);
            if (prepared.issued && !usableKey(prepared.issued->key)) {
                if (prepared.issued->id)
                    revokeDevice(*prepared.issued->id, limits);
                prepared.issued.reset();
            }
            prepared.text = deviceFileText(slot.code, name,
                                           prepared.issued ? std::optional<QString>(prepared.issued->key) : std::nullopt);
            if (kindOf(slot.role).handheld)
                prepared.qr = qrCode(prepared.text);
            return prepared;
        },
        [this, slot, keyring](PreparedDevice prepared) { deviceReady(keyring, slot, prepared); });
}

void DevicesFlow::deviceReady(Keyring keyring, const Keyring::Slot& slot, const PreparedDevice& prepared)
{
    const std::optional<IssuedDevice>& issued = prepared.issued;
    const std::optional<QString> key = issued ? std::optional<QString>(issued->key) : std::nullopt;
    const QString& text = prepared.text;

    const QString folder = desktopFolder();
    QDir().mkpath(folder);
    const std::optional<QString> written = writeDeviceFile(folder, slot.title, text);
    if (!written) {
        const QString reason = writeFailureReason(errno);
        // Nothing reached the device: the code is free again (in the key ring as it is
        // now, which a code file opened meanwhile may have changed), the key goes back.
        Keyring now = Keyring::load();
        now.release(slot.code);
        const bool released = now.save();
        host.refresh();
        const auto explain = [this, title = slot.title, reason, hadKey = key.has_value(), released](bool revoked) {
            QString failure = QStringLiteral("Файл устройства не удалось записать на рабочий стол: %1.").arg(reason);
            if (hadKey)
                failure += revoked ? QStringLiteral(" Выданный для него ключ доступа отозван.")
                                   : QStringLiteral(" Выданный для него ключ доступа отозвать не удалось — отзовите устройство «%1» в «Устройства…».").arg(title);
            failure += released ? QStringLiteral(" Код остался свободным.")
                                : QStringLiteral(" Код остался отмеченным как выданный: список ключей сети тоже не записался.");
            failure += QStringLiteral("\n\nОсвободите место на диске или проверьте папку рабочего стола и выдайте устройство снова.");
            ui.alert({QStringLiteral("Устройство не выдано"), failure});
        };
        if (key && issued->id)
            call<bool>(QStringLiteral("Отзываю доступ…"), [id = *issued->id, limits = limits] { return revokeDevice(id, limits); },
                       explain);
        else
            explain(false);
        return;
    }
    const QString path = *written;
    const QString fileName = QFileInfo(path).fileName();

    ui.setClipboardText(slot.code);

    const Kind kind = kindOf(slot.role);
    const PlatformProfile& profile = PlatformProfile::running();
    const QString hint = kind.handheld
        ? QStringLiteral("На iPhone или iPad откройте Korvela и нажмите «Снять QR камерой». Ни адрес, ни пароль вводить не придётся.")
        : QStringLiteral("Отправьте файл на нужный Mac через %1 и откройте там: ни адрес, ни пароль вводить не придётся.").arg(profile.fileCarrier);
    const QString noKey = key ? QString()
                              : QStringLiteral("\n\nКлюч доступа выдать не удалось — сервер не ответил. Выдайте его в настройках, раздел «Устройства».");
    Alert result;
    result.title = QStringLiteral("Устройство «") + slot.title + QStringLiteral("» готово");
    result.text = QStringLiteral("Файл на рабочем столе: «") + fileName
        + QStringLiteral("». В нём всё сразу — вход в сеть, адрес этого компьютера")
        + (key ? QStringLiteral(" и ключ доступа") : QString()) + QStringLiteral(".\n\n") + hint + noKey
        + QStringLiteral("\n\nОсталось свободных кодов: %1.").arg(keyring.free().size());
    if (kind.handheld && prepared.qr) {
        result.image = *prepared.qr;
        result.imageSize = QSize(260, 260);
    }
    result.buttons = {profile.revealButton, QStringLiteral("Готово")};
    result.dismissButton = 1;
    if (ui.alert(result).button == 0)
        ui.reveal(path);
}

void DevicesFlow::keyringDamaged()
{
    ui.alert({Keyring::damagedTitle(),
              Keyring::damagedText()
                  + QStringLiteral("\n\nЧтобы снова выдавать устройства, откройте файл кода подключения ещё раз: программа предложит завести новый список, а старый файл сохранит рядом.")});
}

void DevicesFlow::manageDevices()
{
    if (stillBusy())
        return;
    call<DeviceList>(QStringLiteral("Спрашиваю сервер об устройствах…"),
                     [limits = limits] {
                         DeviceList list;
                         list.devices = listDevices(limits);
                         list.text = devicesText(list.devices);
                         return list;
                     },
                     [this](DeviceList list) { presentDevices(list); });
}

void DevicesFlow::presentDevices(const DeviceList& list)
{
    const QList<DeviceEntry>& devices = list.devices;
    Alert main;
    main.title = QStringLiteral("Устройства");
    main.text = list.text;

    enum class Action { Add, Revoke, Clear, Done };
    QList<Action> actions;
    main.buttons << (devices.isEmpty() ? QStringLiteral("Добавить устройство…") : QStringLiteral("Добавить…"));
    actions << Action::Add;
    if (!devices.isEmpty()) {
        main.buttons << QStringLiteral("Отозвать…");
        actions << Action::Revoke;
    }
    if (!devices.isEmpty() || !Keyring::load().taken().isEmpty()) {
        main.buttons << QStringLiteral("Обнулить…");
        actions << Action::Clear;
    }
    main.buttons << QStringLiteral("Готово");
    actions << Action::Done;
    main.dismissButton = static_cast<int>(main.buttons.size()) - 1;

    switch (actions.value(ui.alert(main).button, Action::Done)) {
    case Action::Add:
        addDevice();
        break;
    case Action::Revoke:
        revoke(devices);
        break;
    case Action::Clear:
        clear(devices);
        break;
    case Action::Done:
        break;
    }
}
