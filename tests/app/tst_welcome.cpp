// The first start: greeting, start at login, the browser once the backend answers, and
// the model check — against HTTP doubles of the backend and Ollama.
#include "app/AppDelegate.h"
#include "app/WelcomeFlow.h"
#include "supervisor/Server.h"
#include "support/FullDisk.h"
#include "support/HttpDouble.h"
#include "support/OllamaDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {
const QString greeting = QStringLiteral("Сервер запущен на этом компьютере по адресу 127.0.0.1:%1 и не принимает внешних подключений: переписка не покидает компьютер.");
const QString question = QStringLiteral("\n\nЗапускать сервер автоматически при включении компьютера? В этом режиме почта обрабатывается без участия пользователя.");

// The backend answers /health with 503 for the first `failures` probes, then 200.
struct Welcome {
    TestHome home;
    HttpDouble backend;
    OllamaDouble ollama;
    ScriptedDesktop desktop;
    Server server;
    std::unique_ptr<WelcomeFlow> flow;
    std::unique_ptr<QSignalSpy> autostartChanges;
    std::unique_ptr<QSignalSpy> modelChecks;
    int healthProbes = 0;
    int failures = 0;

    Welcome()
    {
        backend.handler = [this](const HttpRequest& request) {
            if (request.path == "/health")
                return HttpResponse{++healthProbes > failures ? 200 : 503, "{}"};
            return HttpResponse{404, "{}"};
        };
        ollama.install(home);
        ollama.models = QStringList{"qwen3.5:9b", "qwen3.5:35b", "qwen3-embedding:8b"};
        home.update([this](Locations& l) {
            l.serverPort = backend.port();
            l.serverURL = backend.url();
        });
        flow = std::make_unique<WelcomeFlow>(desktop, server, WelcomeSettings{.readyProbeIntervalMs = 10});
        autostartChanges = std::make_unique<QSignalSpy>(flow.get(), &WelcomeFlow::autostartChanged);
        modelChecks = std::make_unique<QSignalSpy>(flow.get(), &WelcomeFlow::modelCheckWanted);
    }
};
} // namespace

class WelcomeTest : public QObject {
    Q_OBJECT
private slots:
    void manualStillMarksOpensAndChecks()
    {
        Welcome w;
        w.desktop.answer(QStringLiteral("Только вручную"));
        w.flow->showWelcome();
        const Alert& shown = w.desktop.alerts.at(0);
        QCOMPARE(shown.title, QStringLiteral("Korvela установлена"));
        QCOMPARE(shown.text, greeting.arg(w.backend.port()) + question); // no password yet
        QCOMPARE(shown.buttons, (QStringList{"Запускать автоматически и открыть", "Только вручную"}));
        QVERIFY(QFile::exists(w.home.locations().welcomeMark));
        // Private from the first start, as everything in the data folder.
        QCOMPARE(QFileInfo(w.home.locations().welcomeMark).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(!QFile::exists(w.home.locations().agentPlist));
        QCOMPARE(w.autostartChanges->size(), 0);
        QTRY_COMPARE(w.desktop.opened, QList<QUrl>{w.home.locations().serverURL});
        QTRY_COMPARE(w.modelChecks->size(), 1); // Ollama answers: the model check comes next
        QCOMPARE(w.desktop.alerts.size(), 1);
    }

    void autostartAndPassword()
    {
        Welcome w;
        w.home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=pa55-%1\n");
        w.flow->showWelcome();
        QCOMPARE(w.desktop.alerts.at(0).text,
                 greeting.arg(w.backend.port())
                     + QStringLiteral("\n\nПароль для входа: pa55-%1\nПароль доступен в меню программы: «Скопировать пароль для входа».")
                     + question);
        QVERIFY(QFile::exists(w.home.locations().agentPlist));
        QCOMPARE(w.autostartChanges->size(), 1);
        QVERIFY(QFile::exists(w.home.locations().welcomeMark));
    }

    void browserOpensOnlyWithinSixteenProbes_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("opened");
        QTest::newRow("answers on the 16th probe") << 15 << true;
        QTest::newRow("answers only on the 17th") << 16 << false;
    }
    void browserOpensOnlyWithinSixteenProbes()
    {
        QFETCH(int, failures);
        QFETCH(bool, opened);
        Welcome w;
        w.failures = failures;
        w.flow->openWhenReady(0);
        QTRY_COMPARE(w.healthProbes, 16);
        QTest::qWait(200);
        QCOMPARE(w.healthProbes, 16);
        QCOMPARE(w.desktop.opened.size(), opened ? 1 : 0);
    }

    void ollamaDown()
    {
        Welcome w;
        w.home.update([](Locations& l) { l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort())); });
        w.desktop.answer(QStringLiteral("Только вручную"));
        w.flow->showWelcome();
        QTRY_COMPARE(w.desktop.alerts.size(), 2);
        QCOMPARE(w.desktop.alerts.at(1).title, QStringLiteral("Ollama не запустилась"));
        QCOMPARE(w.modelChecks->size(), 0);
        QVERIFY(w.desktop.alerts.at(1).text.endsWith(w.home.locations().dataFolder + QStringLiteral(" → logs → ollama.log")));
        QVERIFY(w.desktop.alerts.at(1).text.contains(QStringLiteral("выберите «Остановить», затем «Запустить».")));
    }

};

// The greeting within the app: shown at a first start only; its answers reach the menu's
// start-at-login mark and the model check.
class WelcomeAppTest : public QObject {
    Q_OBJECT
private slots:
    void answersReachTheMenuAndTheModelCheck()
    {
        Welcome w;
        w.desktop.answer(QStringLiteral("Запускать автоматически и открыть"));
        AppDelegate delegate(w.desktop);
        delegate.buildMenu();
        QVERIFY(!delegate.autostartItem()->isChecked());
        delegate.welcome().showWelcome();
        QVERIFY(delegate.autostartItem()->isChecked());
        QTRY_COMPARE(w.desktop.alerts.size(), 2);
        QCOMPARE(w.desktop.alerts.at(1).title, QStringLiteral("Модели на месте"));
    }

    void greetsOnlyOnTheFirstStart_data()
    {
        QTest::addColumn<bool>("marked");
        QTest::newRow("first start") << false;
        QTest::newRow("mark present") << true;
    }
    void greetsOnlyOnTheFirstStart()
    {
        QFETCH(bool, marked);
        ScriptResources resources;
        resources.script("exec sleep 60\n");
        TestHome home(resources.path());
        if (marked)
            home.writeData(QStringLiteral(".welcome-done"), {});
        ScriptedDesktop desktop;
        desktop.answer(QStringLiteral("Только вручную"));
        {
            AppDelegate delegate(desktop, {.welcomeDelayMs = 50});
            delegate.applicationDidFinishLaunching();
            QTest::qWait(400);
            delegate.applicationWillTerminate();
        }
        const bool greeted = !desktop.alerts.isEmpty() && desktop.alerts.at(0).title == QStringLiteral("Korvela установлена");
        QCOMPARE(greeted, !marked);
    }

    // The greeting calls the server running only while it runs: a backend that could not
    // start (a home folder that cannot be written), one waiting to be started again, and
    // one stopped from the menu are each called what they are.
    void greetingSaysWhenTheServerDoesNotRun_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("restarts");
        QTest::addColumn<QString>("opening");
        const QString reason = QStringLiteral("Сервер остановлен (код 1). Журнал не записался: проверьте папку с данными");
        QTest::newRow("home cannot be written") << "read-only" << 0
                                                << QStringLiteral("Сервер на этом компьютере сейчас не работает.\n") + reason;
        QTest::newRow("home cannot be written, started again soon")
            << "read-only" << 5 << QStringLiteral("Сервер на этом компьютере остановился и сейчас перезапускается.\n") + reason;
        QTest::newRow("stopped from the menu")
            << "stopped" << 0 << QStringLiteral("Сервер на этом компьютере остановлен. Запустить его можно в меню программы: «Запустить».");
    }
    void greetingSaysWhenTheServerDoesNotRun()
    {
        QFETCH(QString, how);
        QFETCH(int, restarts);
        QFETCH(QString, opening);
        ScriptResources resources;
        // As the backend does, it needs to write in the home folder.
        resources.script("touch \"$HOME/.written\" || exit 1\nexec sleep 60\n");
        TestHome home(resources.path());
        std::optional<FullDisk> readOnly;
        if (how == QLatin1String("read-only")) {
            readOnly.emplace(home.path(), FullDisk::ReadOnly);
            if (!readOnly->mounted())
                QSKIP("no right to mount a small file system here");
        }
        ScriptedDesktop desktop;
        desktop.answer(QStringLiteral("Только вручную"));
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000, .backendRestarts = {.firstPause = 60s, .most = restarts}});
        delegate.buildMenu();
        delegate.server().start();
        if (readOnly) {
            QTRY_VERIFY_WITH_TIMEOUT(delegate.server().failure().has_value(), 20000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.path() + QStringLiteral("/.written")), 20000);
            delegate.toggleServer();
            QTRY_VERIFY_WITH_TIMEOUT(!delegate.server().stopping(), 20000);
        }
        delegate.welcome().showWelcome();
        QVERIFY(!desktop.alerts.isEmpty());
        QCOMPARE(desktop.alerts.at(0).text.section(QStringLiteral("\n\n"), 0, 1),
                 opening + QStringLiteral("\n\nРаботающий сервер доступен только на этом компьютере, по адресу 127.0.0.1:%1, и не принимает внешних подключений: переписка не покидает компьютер.")
                               .arg(home.locations().serverPort));
        delegate.applicationWillTerminate();
    }
};

KORVELA_TEST(WelcomeTest)
KORVELA_TEST(WelcomeAppTest)
#include "tst_welcome.moc"
