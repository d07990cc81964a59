// Every dialog of the app with more than one button, shown by the real dialog layer and
// answered with Return, Esc or the window's close button: Return gives the default
// choice, Esc and close the harmless one.
#include "BuildSettings.h"
#include "app/AppDelegate.h"
#include "devices/DevicesFlow.h"
#include "enroll/EnrollFlow.h"
#include "enroll/Keyring.h"
#include "models/ModelsFlow.h"
#include "platform/QtDesktop.h"
#include "platform/UserInput.h"
#include "support/CodeMaker.h"
#include "support/DeviceBackend.h"
#include "support/HttpDouble.h"
#include "support/OllamaDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "update/UpdateFlow.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QTest>
#include <QTimer>

namespace {
// The three ways a road's dialog is answered: the Return key, the Esc key, or closing the window.
enum class Gesture { Return, Escape, Close };

// Members are built in declaration order: `home` comes before `backend`, which takes it, and
// `maker` before `keys`, which uses its public key.
struct Fixture {
    TailscaleDouble tailscale;
    TestHome home;
    DeviceBackend backend{home};
    OllamaDouble ollama;
    HttpDouble updates;
    CodeMaker maker;
    KeyListOverride keys{QStringList{maker.publicKey()}};
    QtDesktop real;
    ScriptedDesktop desktop;
    std::unique_ptr<AppDelegate> delegate;

    Fixture()
    {
        tailscale.useInstalledClient();
        // The network poll interval is set to 20 ms, and the update base is pointed at the HTTP
        // double so the update road never leaves this computer.
        AppSettings settings{.refreshIntervalMs = 60000, .remote = {.networkPollInterval = std::chrono::milliseconds(20)}};
        settings.update.base = updates.url();
        delegate = std::make_unique<AppDelegate>(desktop, settings);
        delegate->buildMenu();
    }
    // `serving` goes in the state's last field. The offer and the published roads differ only in
    // it.
    static Tailnet::State connected(bool serving)
    {
        return {true, true, QStringLiteral("office.corp.example"), serving};
    }
    // Saves a keyring with one slot for "Анна", whose link is built from the default payload, so
    // the device roads have a code to hand out.
    void freeCode()
    {
        Keyring keyring;
        keyring.slotList = {{maker.link(CodeMaker::payload()), QStringLiteral("iphone"), QStringLiteral("Анна"),
                             std::nullopt, std::nullopt, std::nullopt}};
        QVERIFY(keyring.save());
    }
    // The authkey is the build's prefix, the current milliseconds and the role, so each call gives
    // a distinct key. For example, role "server" makes a key ending in "server", and the role also
    // goes into the payload only when given.
    QString code(const QString& role = QString())
    {
        QJsonObject payload = CodeMaker::payload();
        payload.insert(QStringLiteral("authkey"),
                       QString::fromLatin1(BuildSettings::preauthKeyPrefix) + QString::number(QDateTime::currentMSecsSinceEpoch()) + role);
        if (!role.isEmpty())
            payload.insert(QStringLiteral("role"), role);
        return maker.link(payload);
    }
};

using Road = std::function<void(Fixture&)>;

// Every 10 ms, looks for an active modal QDialog whose "heading" label shows `title`. Once that
// dialog is visible, it stops and deletes its own timer and answers with the gesture.
void showOn(Gesture gesture, const QString& title)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, gesture, title] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* heading = dialog ? dialog->findChild<QLabel*>(QStringLiteral("heading")) : nullptr;
        if (!heading || heading->text() != title || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        // The key goes to the focused widget, so Return presses whatever holds the focus; with
        // nothing focused it goes to the dialog itself.
        QWidget* focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        if (gesture == Gesture::Return)
            QTest::keyClick(focus, Qt::Key_Return);
        else if (gesture == Gesture::Escape)
            QTest::keyClick(focus, Qt::Key_Escape);
        else
            dialog->close();
    });
    poll->start();
}
} // namespace

// Lets a Road be a column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(Road)

class DialogKeysTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvela Server"));
        // Each road starts with the user's click: its dialogs take the keyboard.
        UserInput::noted();
        UserInput::promptMs = std::numeric_limits<qint64>::max();
    }

    // onReturn is the button Return must give, and harmless is the one that Esc and the close
    // button must both give.
    void enterEscAndClose_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<Road>("road");
        QTest::addColumn<QString>("onReturn");
        QTest::addColumn<QString>("harmless");

        const auto add = [](const char* name, const QString& title, const Road& road, const QString& onReturn,
                            const QString& harmless) {
            QTest::addRow("%s", name) << title << road << onReturn << harmless;
        };
        add("welcome", QStringLiteral("Korvela установлена"), [](Fixture& f) { f.delegate->welcome().showWelcome(); },
            QStringLiteral("Запускать автоматически и открыть"), QStringLiteral("Только вручную"));
        add("missing models", QStringLiteral("Нужно загрузить модели"),
            [](Fixture& f) {
                f.ollama.install(f.home);
                f.delegate->models().checkModels();
            },
            QStringLiteral("Загрузить"), QStringLiteral("Позже"));
        // Version 9.9 differs from the running one, so the offer appears. The url is not an
        // HTTP(S) address, so answering "Скачать" starts no download, and the sha256 is 64 hex
        // digits.
        add("update offer", QStringLiteral("Есть обновление 9.9"),
            [](Fixture& f) {
                f.updates.route("GET", "/server/latest.json",
                                HttpResponse::json(200, "{\"version\":\"9.9\",\"url\":\"not an address\",\"size\":1,"
                                                        "\"sha256\":\"" + QByteArray(64, 'a') + "\"}"));
                f.delegate->update().checkUpdate();
            },
            QStringLiteral("Скачать"), QStringLiteral("Не сейчас"));
        add("no network program", QStringLiteral("Удалённый доступ"),
            [](Fixture& f) { f.delegate->remote().presentRemoteAccess({}); },
            QStringLiteral("Как поставить"), QStringLiteral("Не сейчас"));
        add("choose a network", QStringLiteral("Удалённый доступ"), [](Fixture& f) { f.delegate->remote().presentRemoteAccess({true, false, std::nullopt, false}); },
            QStringLiteral("Войти своей учётной записью"), QStringLiteral("Отмена"));
        add("code dialog", QStringLiteral("Код подключения"),
            [](Fixture& f) {
                f.desktop.answer(QStringLiteral("Открыть файл кода…"));
                f.delegate->remote().chooseNetwork();
            },
            QStringLiteral("Открыть файл…"), QStringLiteral("Отмена"));
        add("own server", QStringLiteral("Свой сервер частной сети"), [](Fixture& f) { f.delegate->remote().signInToOwnServer(); },
            QStringLiteral("Войти"), QStringLiteral("Отмена"));
        add("offer to publish", QStringLiteral("Открыть удалённый доступ?"),
            [](Fixture& f) { f.delegate->remote().presentRemoteAccess(Fixture::connected(false)); },
            QStringLiteral("Открыть доступ"), QStringLiteral("Отмена"));
        // This dialog's default and harmless choices are the same button, "Готово".
        add("published", QStringLiteral("Доступ открыт"),
            [](Fixture& f) { f.delegate->remote().presentRemoteAccess(Fixture::connected(true)); },
            QStringLiteral("Готово"), QStringLiteral("Готово"));
        add("publication refused with a link", QStringLiteral("Удалённый доступ не включён"),
            [](Fixture& f) { f.delegate->remote().explainServeFailure(QStringLiteral("Serving is unavailable, see https://login.example/admin")); },
            QStringLiteral("Открыть страницу включения"), QStringLiteral("Позже"));
        add("no rights over the network", QStringLiteral("Нет прав на управление частной сетью"),
            [](Fixture& f) { f.delegate->remote().explainAccessDenied(); },
            QStringLiteral("Скопировать команду"), QStringLiteral("Понятно"));
        add("join with a code", QStringLiteral("Подключить устройство?"),
            [](Fixture& f) { f.delegate->enroll().enroll(f.code(), std::nullopt, false); },
            QStringLiteral("Подключить"), QStringLiteral("Отмена"));
        add("join with a code file", QStringLiteral("Подключить этот компьютер к сети?"),
            [](Fixture& f) {
                const QString text = f.code(QStringLiteral("server")) + QLatin1Char('\n') + f.code(QStringLiteral("iphone"));
                f.delegate->enroll().adopt(Enroll::parseBundle(text));
            },
            QStringLiteral("Подключить"), QStringLiteral("Отмена"));
        add("devices", QStringLiteral("Устройства"),
            [](Fixture& f) {
                f.backend.add(QStringLiteral("Телефон Анны"));
                f.delegate->devices().manageDevices();
            },
            QStringLiteral("Добавить…"), QStringLiteral("Готово"));
        add("revoke", QStringLiteral("Отозвать доступ?"),
            [](Fixture& f) {
                f.backend.add(QStringLiteral("Телефон Анны"));
                f.desktop.answer(QStringLiteral("Отозвать…"));
                f.delegate->devices().manageDevices();
            },
            QStringLiteral("Отозвать"), QStringLiteral("Отмена"));
        // The default here is "Отмена", so Return on this dialog gives the same answer as Esc and
        // close.
        add("clear", QStringLiteral("Обнулить устройства?"),
            [](Fixture& f) {
                f.backend.add(QStringLiteral("Телефон Анны"));
                f.desktop.answer(QStringLiteral("Обнулить…"));
                f.delegate->devices().manageDevices();
            },
            QStringLiteral("Отмена"), QStringLiteral("Отмена"));
        add("device choice", QStringLiteral("Какое устройство подключаем?"),
            [](Fixture& f) {
                f.freeCode();
                f.delegate->devices().addDevice();
            },
            QStringLiteral("Выдать код"), QStringLiteral("Отмена"));
        // The Return answer is the running platform's reveal button title, so the expected text
        // differs between macOS and Linux.
        add("device ready", QStringLiteral("Устройство «Анна» готово"),
            [](Fixture& f) {
                f.freeCode();
                f.desktop.answer(QStringLiteral("Выдать код"));
                f.delegate->devices().addDevice();
            },
            PlatformProfile::running().revealButton, QStringLiteral("Готово"));
    }

    // Each gesture gets a fresh Fixture, so no state carries over between the three answers.
    void enterEscAndClose()
    {
        QFETCH(QString, title);
        QFETCH(Road, road);
        QFETCH(QString, onReturn);
        QFETCH(QString, harmless);
        for (const Gesture gesture : {Gesture::Return, Gesture::Escape, Gesture::Close}) {
            Fixture f;
            // The scripted desktop passes the dialog with this title to the real dialog layer, so
            // real key handling decides the answer.
            f.desktop.real = &f.real;
            f.desktop.realTitle = title;
            // The poller is started before the road because the road's dialog may block inside the
            // road until it is answered.
            showOn(gesture, title);
            road(f);
            // Gives the index of the first alert with the title; `given` and `alerts` are read at
            // the same index. It gives -1 while no such alert has been answered.
            const auto shown = [&] {
                for (qsizetype i = 0; i < f.desktop.given.size(); ++i)
                    if (f.desktop.alerts.at(i).title == title)
                        return i;
                return qsizetype(-1);
            };
            QTRY_VERIFY_WITH_TIMEOUT(shown() >= 0, 20000);
            const QString expected = gesture == Gesture::Return ? onReturn : harmless;
            // The button recorded for that alert must be the default one for Return, and the
            // harmless one otherwise.
            QCOMPARE(f.desktop.given.at(shown()).buttonTitle, expected);
        }
    }
};

KORVELA_TEST(DialogKeysTest)
#include "tst_dialog_keys.moc"
