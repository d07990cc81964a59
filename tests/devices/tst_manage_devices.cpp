// The device dialog: its text and buttons, revoking one device by position, clearing
// all of them with the key ring tidied, and the result texts.
#include "devices/DevicesFlow.h"
#include "enroll/Keyring.h"
#include "platform/Files.h"
#include "platform/Waiting.h"
#include "support/DeviceBackend.h"
#include "support/FloodServer.h"
#include "support/PeakMemory.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"

#include <QDateTime>
#include <QTest>

namespace {
// Builds a key ring slot whose code is the prefixed `code` and whose title is the bare `code`.
// Giving a device also stamps the current UTC time; without one, both stay empty. For example,
// slot("given", "ipad", "iPad") is a slot issued to "iPad" just now, while slot("free", "iphone")
// is unused.
Keyring::Slot slot(const QString& code, const QString& role, std::optional<QString> device = std::nullopt,
                   std::optional<bool> mine = std::nullopt)
{
    return {QStringLiteral("korvela://enroll/") + code, role, code,
            device, device ? std::optional(QDateTime::currentDateTimeUtc()) : std::nullopt, mine};
}

// Members are built in declaration order. The backend needs the home that comes before it, and the
// flow holds the desktop, waiting window and host built before it. The key ring is saved in the
// constructor body, before any test calls the flow.
struct Fixture {
    TestHome home;
    DeviceBackend backend{home};
    ScriptedDesktop desktop;
    Waiting waiting;
    TestHost host;
    DevicesFlow flow;

    // `limits` goes straight to the flow; the default leaves the flow's own call limits in place.
    explicit Fixture(const QList<Keyring::Slot>& kept = {}, DeviceCallLimits limits = {})
        : flow(desktop, waiting, host, limits)
    {
        Keyring keyring;
        keyring.slotList = kept;
        QVERIFY(keyring.save());
    }
    // Counts DELETE requests among those the backend received for devices. Each comparison adds 1
    // or 0.
    int deletes() const
    {
        int n = 0;
        for (const HttpRequest& r : backend.deviceRequests())
            n += r.method == "DELETE";
        return n;
    }
};

const QString emptyText = QStringLiteral("Пока ни одного. Со своего компьютера вход по главному паролю — он и остаётся главным.\n\nДля телефона и ноутбука выдайте отдельное устройство: получите файл, в котором сразу вход в сеть, адрес этого компьютера и ключ доступа. Потерянное устройство отзывается одно, не трогая других.");
// What the dialog says when the backend gave no register: never that there are no devices.
const QString unknownText = QStringLiteral("Сервер не отдал список устройств: он остановлен, занят или не ответил вовремя. Какие устройства заведены, сейчас неизвестно.\n\nПроверьте, что сервер запущен, и нажмите «Повторить».");
// This tail is appended to the clear confirmation whether or not the device count is known.
const QString clearTail = QStringLiteral("\n\nГлавный пароль остаётся — с этого компьютера вы войдёте как обычно. Неиспользованные ключи сети тоже остаются.\n\nОтменить это нельзя.");
} // namespace

class ManageDevicesTest : public QObject {
    Q_OBJECT
private slots:
    // Only a list the backend sent is shown as the register; a stopped backend, an answer
    // that is no list and a password the backend refuses say that it is not known.
    void mainDialog_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("issuedCode");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("text");
        // The device seen at 10:05:59 is shown as 10:05, so seconds are dropped. A device with no
        // time shows "ни разу".
        const QString listed = QStringLiteral("Заведены:\n\n  • MacBook Маши — заходило: 01.06.2024 10:05\n  • iPhone — заходило: ни разу");
        // With the register unknown, "Повторить" comes first and "Отозвать…" never appears.
        // "Обнулить…" appears only when a key ring slot is issued to a device, as in the next row.
        QTest::newRow("stopped, nothing issued") << "stopped" << false
            << QStringList{"Повторить", "Добавить…", "Готово"} << unknownText;
        QTest::newRow("stopped, a code issued") << "stopped" << true
            << QStringList{"Повторить", "Добавить…", "Обнулить…", "Готово"} << unknownText;
        QTest::newRow("refused password") << "refused" << false
            << QStringList{"Повторить", "Добавить…", "Готово"} << unknownText;
        QTest::newRow("an error page") << "error page" << false
            << QStringList{"Повторить", "Добавить…", "Готово"} << unknownText;
        // An empty register gets the longer add label and no retry.
        QTest::newRow("no devices") << "empty" << false << QStringList{"Добавить устройство…", "Готово"} << emptyText;
        // With listed devices, "Обнулить…" shows even though no slot is issued.
        QTest::newRow("devices") << "devices" << false
            << QStringList{"Добавить…", "Отозвать…", "Обнулить…", "Готово"} << listed;
    }
    void mainDialog()
    {
        QFETCH(QString, backend);
        QFETCH(bool, issuedCode);
        QFETCH(QStringList, buttons);
        QFETCH(QString, text);
        // "free" is always unused. The second slot is issued to "iPad" only when `issuedCode` is
        // set; otherwise it is another free one.
        Fixture f({slot("free", "iphone"), issuedCode ? slot("given", "ipad", QStringLiteral("iPad")) : slot("b", "mac")});
        const QDateTime seen(QDate(2024, 6, 1), QTime(10, 5, 59));
        if (backend != QLatin1String("empty")) {
            // The last-seen time is passed as seconds since the epoch, as a double.
            f.backend.add(QStringLiteral("MacBook Маши"), double(seen.toSecsSinceEpoch()));
            f.backend.add(QStringLiteral("iPhone"));
        }
        if (backend == QLatin1String("stopped"))
            f.backend.stop();
        if (backend == QLatin1String("refused"))
            f.home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=not-the-password\n");
        if (backend == QLatin1String("error page"))
            f.backend.listAnswer = HttpResponse::json(500, "{\"error\":\"database is locked\"}");
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.manageDevices();
        // The calls are asynchronous, so the test spins the event loop until the flow is idle.
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // Exactly one alert: the main dialog, closed with "Готово".
        QCOMPARE(f.desktop.alerts.size(), 1);
        const Alert& main = f.desktop.alerts[0];
        QCOMPARE(main.title, QStringLiteral("Устройства"));
        QCOMPARE(main.buttons, buttons);
        QCOMPARE(main.text, text);
    }

    // "Повторить" asks again, and shows the register once the backend gives it.
    void retryReadsTheRegisterAgain()
    {
        Fixture f;
        f.backend.add(QStringLiteral("iPhone"));
        f.backend.listAnswer = HttpResponse::json(503, "{}");
        // The callback runs when "Повторить" is given and clears the 503 override, so the second
        // request reaches the real list.
        f.desktop.answer(ScriptedDesktop::Answer{QStringLiteral("Повторить"), -1, {}, [&f] { f.backend.listAnswer.reset(); }});
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(f.desktop.alerts.size() == 2 && !f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts[0].text, unknownText);
        QCOMPARE(f.desktop.alerts[1].text, QStringLiteral("Заведены:\n\n  • iPhone — заходило: ни разу"));
        // One request for each of the two main dialogs.
        QCOMPARE(f.backend.deviceRequests().size(), 2);
    }

    // A 600 MB device list: reading stops at what a sound register could be, the
    // dialog shows it as no answer (the register unknown), and memory stays flat.
    void hugeListStaysBounded()
    {
        Fixture f;
        const QByteArray entry = "{\"id\":\"d\",\"name\":\"Телефон\",\"last_seen_at\":1700000000},";
        // Twice the ceiling: a reader that kept it all could not stay under it.
        const qint64 total = 2 * PeakMemory::ceiling;
        // The body is "[", then `entry` repeated `total / entry.size()` times, then a closing
        // item. Sizes are in bytes, and the Cyrillic name counts in UTF-8.
        FloodServer backend({"application/json", "[", entry, "{\"id\":\"e\",\"name\":\"x\"}]", total / entry.size()});
        // Points the flow's server address at the flood server instead of the scripted backend.
        f.home.update([&](Locations& l) { l.serverURL = backend.url(); });
        f.desktop.answer(QStringLiteral("Готово"));
        // Peak memory is checked only where it can be reset and measured. Elsewhere the test still
        // checks the unknown text and the early hang-up.
        const bool measured = PeakMemory::reset() && PeakMemory::meaningful();
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 30000);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts[0].text, unknownText);
        // `hungUp` and `sent() < total` together show that the client closed the connection before
        // the server finished sending.
        QTRY_VERIFY(backend.hungUp());
        QVERIFY2(backend.sent() < total, qPrintable(QString::number(backend.sent())));
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
    }

    // A backend that takes the request and never answers holds nothing up: the menu
    // action returns at once, the waiting window says what is going on, a second click
    // starts no second call, and the dialog comes when the call gives up.
    void aSilentBackendFreezesNothing_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("list") << QStringList{} << "Спрашиваю сервер об устройствах…" << "Устройства";
        QTest::newRow("revoke") << QStringList{"Отозвать…", "Отозвать"} << "Отзываю доступ…" << "Не удалось отозвать";
        QTest::newRow("clear") << QStringList{"Обнулить…", "Обнулить"} << "Обнуляю устройства…" << "Обнулено наполовину";
        QTest::newRow("access key") << QStringList{"Добавить…", "Выдать код"} << "Выдаю ключ доступа…"
                                    << "Устройство «free» готово";
    }
    void aSilentBackendFreezesNothing()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, note);
        QFETCH(QString, outcome);
        // Long enough that the waiting window shows however slow the machine; short enough
        // for four rows.
        Fixture f({slot("free", "mac")}, {std::chrono::milliseconds(5000), std::chrono::milliseconds(6000)});
        f.backend.add(QStringLiteral("Mac"));
        // A hanging answer accepts the request and never replies.
        HttpResponse silent;
        silent.hang = true;
        // In the list row the list call hangs. In the other rows the list answers normally, and
        // the action's own call hangs.
        if (steps.isEmpty())
            f.backend.listAnswer = silent;
        else
            f.backend.issueAnswer = f.backend.revokeAnswer = f.backend.clearAnswer = silent;
        // Step rows answer the main dialog and then the confirmation. The list row needs only
        // "Готово" for the dialog that appears after the call gives up.
        for (const QString& answer : steps)
            f.desktop.answer(answer);
        if (steps.isEmpty())
            f.desktop.answer(QStringLiteral("Готово"));
        const auto calls = [&f] { return f.backend.deviceRequests().size(); };
        // In step rows the list request comes before the action's request.
        const qsizetype before = steps.isEmpty() ? 0 : 1;

        f.flow.manageDevices();
        // Back on the main loop with the call still open.
        QTRY_COMPARE(calls(), before + 1);
        QTRY_VERIFY(f.waiting.visible());
        QCOMPARE(f.waiting.text(), note);
        // One alert for each step, so no result has been shown while the call is open.
        QCOMPARE(f.desktop.alerts.size(), int(steps.size()));
        // Both entry points are pressed again while busy. The unchanged request count at the end
        // shows that they started nothing.
        f.flow.manageDevices();
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QVERIFY(!f.waiting.visible());
        QCOMPARE(f.desktop.alerts.constLast().title, outcome);
        // A slow register is not an empty one.
        if (steps.isEmpty())
            QCOMPARE(f.desktop.alerts.constLast().text, unknownText);
        QCOMPARE(calls(), before + 1);
    }

    // A call that returns after the app's shutdown shows nothing, and nothing new starts.
    void nothingAfterShutDown()
    {
        // Short limits, so the hanging list call ends well within the test timeout.
        Fixture f({}, {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
        HttpResponse silent;
        silent.hang = true;
        f.backend.listAnswer = silent;
        f.flow.manageDevices();
        QTRY_COMPARE(f.backend.deviceRequests().size(), 1);
        // The app shuts down while the list call still hangs.
        f.flow.shutDown();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QVERIFY(!f.waiting.visible());
        // After shutdown, neither entry point makes the flow busy or sends a request.
        f.flow.manageDevices();
        f.flow.addDevice();
        QVERIFY(!f.flow.busy());
        // Not even the main dialog that the late call would have opened is shown.
        QVERIFY(f.desktop.alerts.isEmpty());
        QCOMPARE(f.backend.deviceRequests().size(), 1);
    }

    // The pressed button counts by position among those shown.
    void buttonsLeadOn_data()
    {
        QTest::addColumn<bool>("withDevices");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("next");
        QTest::newRow("add, empty") << false << "Добавить устройство…" << "Какое устройство подключаем?";
        QTest::newRow("add") << true << "Добавить…" << "Какое устройство подключаем?";
        QTest::newRow("revoke") << true << "Отозвать…" << "Отозвать доступ?";
        QTest::newRow("clear") << true << "Обнулить…" << "Обнулить устройства?";
        QTest::newRow("done") << true << "Готово" << "";
    }
    void buttonsLeadOn()
    {
        QFETCH(bool, withDevices);
        QFETCH(QString, button);
        QFETCH(QString, next);
        // One free slot, so the add dialog has a code to offer.
        Fixture f({slot("free", "iphone")});
        if (withDevices)
            f.backend.add(QStringLiteral("Mac"));
        f.desktop.answer(button);
        // "Отмена" closes the dialog the button leads to. In the "done" row no second dialog
        // opens.
        f.desktop.answer(QStringLiteral("Отмена"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QVERIFY(f.desktop.unmatched.isEmpty());
        // `value(1)` gives an empty alert when only the main dialog was shown, which matches the
        // "done" row's empty title.
        QCOMPARE(f.desktop.alerts.value(1).title, next);
        QCOMPARE(f.desktop.alerts.size(), next.isEmpty() ? 1 : 2);
        // Opening revoke or clear and cancelling sends no DELETE.
        QCOMPARE(f.deletes(), 0);
    }

    // Two devices of one name: the position alone decides which one goes.
    void revokeByPosition()
    {
        Fixture f({slot("given", "iphone", QStringLiteral("Phone"))});
        // The devices get ids dev-1, dev-2 and dev-3 in the order they are added, as the remaining
        // ids below show.
        f.backend.add(QStringLiteral("Phone"));
        f.backend.add(QStringLiteral("Phone"));
        f.backend.add(QStringLiteral("Mac"));
        // The key ring is encoded before the run. A slot issued to "Phone" must survive revoking a
        // device of that name.
        const QByteArray ring = Keyring::load().encode();
        f.desktop.answer(QStringLiteral("Отозвать…"));
        // The second field picks popup item 1, the second "Phone", so dev-2 is the one removed.
        f.desktop.answer(ScriptedDesktop::Answer{QStringLiteral("Отозвать"), 1});
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        const Alert& ask = f.desktop.alerts.value(1);
        QCOMPARE(ask.title, QStringLiteral("Отозвать доступ?"));
        QCOMPARE(ask.text, QStringLiteral("Устройство перестанет входить сразу. Остальные не затрагиваются — у каждого свой ключ.\n\nВернуть доступ можно, выдав устройство заново."));
        QCOMPARE(ask.popupItems, (QStringList{"Phone", "Phone", "Mac"}));
        QCOMPARE(ask.popupSelected, 0);
        QCOMPARE(ask.buttons, (QStringList{"Отозвать", "Отмена"}));
        QCOMPARE(f.backend.devices.size(), 2);
        QCOMPARE(f.backend.devices[0].id, QStringLiteral("dev-1"));
        QCOMPARE(f.backend.devices[1].id, QStringLiteral("dev-3"));
        QCOMPARE(f.desktop.alerts.value(2).title, QStringLiteral("Доступ отозван"));
        QCOMPARE(f.desktop.alerts.value(2).text, QStringLiteral("Устройство «Phone» больше не войдёт."));
        QCOMPARE(Keyring::load().encode(), ring);
    }

    // A name as long as the register allows is cut to one line wherever it shows; the
    // device it names is still the one revoked.
    void aHugeNameIsCut()
    {
        Fixture f;
        // 100000 characters followed by a Cyrillic ending, which never shows.
        f.backend.add(QString(100000, QLatin1Char('x')) + QStringLiteral("конец"));
        // 79 characters plus the ellipsis gives 80 in all.
        const QString shown = QString(79, QLatin1Char('x')) + QStringLiteral("…");
        f.desktop.answer(QStringLiteral("Отозвать…"));
        f.desktop.answer(QStringLiteral("Отозвать"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.value(0).text, QStringLiteral("Заведены:\n\n  • %1 — заходило: ни разу").arg(shown));
        QCOMPARE(f.desktop.alerts.value(1).popupItems, QStringList{shown});
        QCOMPARE(f.desktop.alerts.value(2).text, QStringLiteral("Устройство «%1» больше не войдёт.").arg(shown));
        // The backend list is empty, so the device with the full name was the one revoked.
        QVERIFY(f.backend.devices.isEmpty());
    }

    void revokeNotConfirmed()
    {
        Fixture f;
        f.backend.add(QStringLiteral("Mac"));
        // The backend answers the revoke with 404.
        f.backend.revokeAnswer = HttpResponse::json(404, "{\"error\":\"not found\"}");
        f.desktop.answer(QStringLiteral("Отозвать…"));
        f.desktop.answer(QStringLiteral("Отозвать"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.value(2).title, QStringLiteral("Не удалось отозвать"));
        // A 404 gets the same text as a call with no answer.
        QCOMPARE(f.desktop.alerts.value(2).text, QStringLiteral("Сервер не ответил. Проверьте, что он запущен, и попробуйте снова."));
    }

    void clearConfirmation()
    {
        // One slot issued to a device, which must still be there after cancelling.
        Fixture f({slot("given", "iphone", QStringLiteral("iPhone"))});
        for (int i = 0; i < 3; ++i)
            f.backend.add(QStringLiteral("D%1").arg(i));
        f.desktop.answer(QStringLiteral("Обнулить…"));
        f.desktop.answer(QStringLiteral("Отмена"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        const Alert& ask = f.desktop.alerts.value(1);
        QCOMPARE(ask.style, Alert::Style::Warning);
        QCOMPARE(ask.title, QStringLiteral("Обнулить устройства?"));
        // The count (3) comes from the register the backend sent.
        QCOMPARE(ask.text, QStringLiteral("Все заведённые устройства (3) перестанут входить. На каждом придётся завести доступ заново.") + clearTail);
        QCOMPARE(ask.buttons, (QStringList{"Обнулить", "Отмена"}));
        // Return presses "Отмена"; "Обнулить" has no key.
        QCOMPARE(ask.returnButton, std::optional<int>(1));
        QCOMPARE(f.desktop.alerts.size(), 2);
        QCOMPARE(f.deletes(), 0);
        QCOMPARE(Keyring::load().taken().size(), 1);
    }

    // 3 devices, 2 codes issued to devices, this computer's own code, 5 free codes.
    void clearRoad()
    {
        // "own" has role server and the device office-pc; i1 and i2 are issued; f1 to f5 are free.
        Fixture f({slot("own", "server", QStringLiteral("office-pc")), slot("f1", "iphone"), slot("i1", "iphone", QStringLiteral("iPhone")),
                   slot("f2", "mac"), slot("f3", "ipad"), slot("i2", "mac", QStringLiteral("Mac")), slot("f4", "mac"),
                   slot("f5", "iphone")});
        for (int i = 0; i < 3; ++i)
            f.backend.add(QStringLiteral("D%1").arg(i));
        f.desktop.answer(QStringLiteral("Обнулить…"));
        f.desktop.answer(QStringLiteral("Обнулить"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.size(), 3);
        QCOMPARE(f.desktop.alerts[2].title, QStringLiteral("Устройства обнулены"));
        // 3 devices from the backend, 2 spent keys (i1, i2) removed, 5 free keys left.
        QCOMPARE(f.desktop.alerts[2].text, QStringLiteral("Устройств отключено: 3. Израсходованных ключей сети убрано: 2.\n\nСвободных ключей сети: 5."));
        // A result with no buttons.
        QVERIFY(f.desktop.alerts[2].buttons.isEmpty());
        QVERIFY(f.backend.devices.isEmpty());
        const Keyring after = Keyring::load();
        // 8 slots less the 2 issued to devices leaves 6. The own-computer slot stays and is still
        // the first one taken.
        QCOMPARE(after.slotList.size(), 6);
        QCOMPARE(after.taken().value(0).title, QStringLiteral("own"));
    }

    // Stopped backend: an intro that counts no devices it does not know of, half done,
    // the issued codes still gone.
    void clearWithBackendStopped()
    {
        Fixture f({slot("own", "server", QStringLiteral("office-pc")), slot("i1", "iphone", QStringLiteral("iPhone"))});
        f.backend.stop();
        f.desktop.answer(QStringLiteral("Обнулить…"));
        f.desktop.answer(QStringLiteral("Обнулить"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // With no register, the intro leaves out the count.
        QCOMPARE(f.desktop.alerts.value(1).text, QStringLiteral("Все заведённые устройства перестанут входить. На каждом придётся завести доступ заново.") + clearTail);
        QCOMPARE(f.desktop.alerts.value(2).title, QStringLiteral("Обнулено наполовину"));
        // The backend call failed, but i1 was still removed from the local key ring. Only "own"
        // remains, so there are no free keys.
        QCOMPARE(f.desktop.alerts.value(2).text, QStringLiteral("Сервер не ответил, ключи доступа устройств остались. Когда он запустится, обнулите ещё раз. Израсходованных ключей сети убрано: 1.\n\nСвободных ключей сети не осталось — чтобы подключать устройства к сети, откройте новую пачку кодов."));
        QCOMPARE(Keyring::load().slotList.size(), 1);
    }

    // Clearing leaves the key ring file as it is when there is nothing to take from it:
    // nothing issued (no sentence about spent keys; spaced out by hand here, a save would
    // make it compact), or a damaged file (the result says so instead of counting its
    // keys as none).
    void clearLeavesTheKeyRingFileAsItIs_data()
    {
        QTest::addColumn<QByteArray>("ring");
        QTest::addColumn<int>("slotCount"); // as read, -1 for a damaged file
        QTest::addColumn<bool>("noContent");
        QTest::addColumn<QString>("text");
        // "own" has a device and is marked mine; "f1" is free. So clearing finds no spent key to
        // remove.
        QTest::newRow("nothing issued")
            << QByteArray("[ {\"code\": \"korvela://enroll/own\", \"role\": \"server\", \"title\": \"own\", \"device\": \"office-pc\", \"mine\": true},\n"
                          "  {\"code\": \"korvela://enroll/f1\", \"role\": \"iphone\", \"title\": \"f1\"} ]\n")
            << 2 << true << QStringLiteral("Устройств отключено: 0.\n\nСвободных ключей сети: 1.");
        // The file is cut off mid-object, so `tryLoad` returns nothing.
        QTest::newRow("damaged") << QByteArray("[{\"code\": \"korvela://enroll/own\"") << -1 << false
            << QStringLiteral("Устройств отключено: 1.\n\nСписок ключей сети повреждён, поэтому израсходованные ключи не убраны, а свободные не видны. Откройте файл кода подключения ещё раз: программа предложит завести новый список, а старый файл сохранит рядом.");
    }
    void clearLeavesTheKeyRingFileAsItIs()
    {
        QFETCH(QByteArray, ring);
        QFETCH(int, slotCount);
        QFETCH(bool, noContent);
        QFETCH(QString, text);
        Fixture f;
        f.home.writeData(QStringLiteral("network-keys.json"), ring);
        const std::optional<Keyring> read = Keyring::tryLoad();
        QCOMPARE(read ? int(read->slotList.size()) : -1, slotCount);
        f.backend.add(QStringLiteral("Mac"));
        if (noContent)
            f.backend.clearAnswer = HttpResponse{204, {}, {}};
        f.desktop.answer(QStringLiteral("Обнулить…"));
        f.desktop.answer(QStringLiteral("Обнулить"));
        f.flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.value(2).title, QStringLiteral("Устройства обнулены"));
        QCOMPARE(f.desktop.alerts.value(2).text, text);
        QFile file(Keyring::file());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is byte for byte as written, so clearing did not save the key ring.
        QCOMPARE(file.readAll(), ring);
    }
};

KORVELA_TEST(ManageDevicesTest)
#include "tst_manage_devices.moc"
