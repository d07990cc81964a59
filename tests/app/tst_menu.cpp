/*
 * Tests the app delegate's tray menu, status window and actions against a scripted backend, two
 * HTTP doubles and a desktop double that records opened URLs, revealed paths, alerts and the
 * clipboard. The fixture writes the backend script, points the home's locations at the doubles and
 * only then builds the delegate. Tests call refresh(), buildMenu(), toggleServer() and the
 * start-up and termination hooks themselves, and read back the status line, icon face, menu shape
 * and recorded desktop effects. Most checks wait on the delegate's refreshed signal, since the
 * health probes answer asynchronously.
 */
#include "app/AppDelegate.h"
#include "app/StatusWindow.h"
#include "platform/StatusNotifier.h"
#include "support/HttpDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace {
// The menu as the user reads it: titles, "---" for separators, "(hidden)" marks.
QStringList shape(QMenu* menu)
{
    // Hidden actions keep a row with a marker, so a hidden action with empty text shows as "
    // (hidden)", which the expected menu in the start-up test relies on.
    QStringList rows;
    for (QAction* a : menu->actions()) {
        // A separator becomes "---" whatever its text.
        QString row = a->isSeparator() ? QStringLiteral("---") : a->text();
        if (!a->isVisible())
            row += QStringLiteral(" (hidden)");
        rows << row;
    }
    return rows;
}

// A delegate whose backend is a script and whose health endpoint is an HTTP double.
struct Fixture {
    ScriptResources resources;
    // Declared after resources because it is built from resources.path(), and members initialise
    // in declaration order.
    TestHome home{resources.path()};
    HttpDouble health;
    HttpDouble ollama;
    ScriptedDesktop desktop;
    // Created last in the constructor, after the locations point at the doubles.
    std::unique_ptr<AppDelegate> delegate;

    // The tests drive refresh() themselves.
    explicit Fixture(const QByteArray& backendScript = "exec sleep 60\n", AppSettings settings = {.refreshIntervalMs = 60000})
    {
        // The default script only sleeps, standing in for a backend that runs and never exits by
        // itself.
        resources.script(backendScript);
        // Default answers are a healthy health check and an empty model list; tests override these
        // routes afterwards.
        health.route("GET", "/health", HttpResponse{200, "{}"});
        ollama.route("GET", "/api/tags", HttpResponse{200, "{\"models\":[]}"});
        // The server port and URL both come from the health double, so the status line's address
        // shows that double's port.
        home.update([this](Locations& l) {
            l.serverPort = health.port();
            l.serverURL = health.url();
            l.ollamaURL = ollama.url(QStringLiteral("/api/tags"));
        });
        delegate = std::make_unique<AppDelegate>(desktop, settings);
    }
    // Refreshes and waits for the health report.
    bool refreshed()
    {
        // The spy must exist before refresh() so that an emission coming straight away is not
        // missed.
        QSignalSpy spy(delegate.get(), &AppDelegate::refreshed);
        delegate->refresh();
        // True only if a health report arrived within 5 s.
        return spy.wait(5000);
    }
    QString line() const { return delegate->statusLine()->text(); }
};
} // namespace

class MenuTest : public QObject {
    Q_OBJECT
private slots:
    void startUpBuildsTheMenu()
    {
        Fixture f;
        // A 500 from the tags endpoint makes the error row near the top of the menu appear.
        f.ollama.route("GET", "/api/tags", HttpResponse{500, "{}"});
        // Before launch the status line reads the starting text.
        QCOMPARE(f.line(), QStringLiteral("Запуск…"));
        QSignalSpy spy(f.delegate.get(), &AppDelegate::refreshed);
        f.delegate->applicationDidFinishLaunching();
        QVERIFY(spy.wait(5000));
        QCOMPARE(f.line(), QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(f.health.port()));
        QCOMPARE(f.delegate->iconFace(), QStringLiteral("tray.and.arrow.down.fill"));
        QTRY_VERIFY(f.delegate->ollamaItem()->isVisible()); // Ollama answers 500
        // The " (hidden)" entry is an action with empty text that is not visible, as shape()
        // renders it; the first row carries the health double's port.
        const QStringList expected = {
            QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(f.health.port()),
            QStringLiteral("Ollama не запустилась — показать журнал"),
            QStringLiteral("---"),
            QStringLiteral("Открыть Korvela"),
            QStringLiteral("Скопировать пароль для входа"),
            QStringLiteral(" (hidden)"),
            QStringLiteral("Удалённый доступ…"),
            QStringLiteral("Устройства…"),
            QStringLiteral("---"),
            QStringLiteral("Остановить"),
            QStringLiteral("Модели для работы…"),
            QStringLiteral("Проверить обновление…"),
            QStringLiteral("Показать журнал"),
            QStringLiteral("Папка с данными"),
            QStringLiteral("---"),
            QStringLiteral("Запускать при включении компьютера"),
            QStringLiteral("---"),
            QStringLiteral("Выйти и остановить сервер"),
        };
        QCOMPARE(shape(f.delegate->menu()), expected);
        // The status line is shown but cannot be clicked.
        QVERIFY(!f.delegate->statusLine()->isEnabled());
        // The address item's hint ("Нажмите, чтобы скопировать") shows on hover.
        QVERIFY(f.delegate->menu()->toolTipsVisible());
        QVERIFY(f.delegate->autostartItem()->isCheckable());
        QVERIFY(!f.delegate->autostartItem()->isChecked());
        QCOMPARE(f.delegate->tailnetPolls(), 1); // the first poll comes with start-up's refresh
        f.delegate->applicationWillTerminate();
    }

    // The offscreen desktop has no tray: a moment after start-up the status window offers
    // the status line and every menu action; closed, it comes back on the next start.
    void noTrayShowsTheStatusWindow()
    {
        // The window title is expected to match this display name.
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvela Server"));
        // A tray wait of 0 lets the status window appear without delay.
        Fixture f("exec sleep 60\n", {.refreshIntervalMs = 60000, .trayWaitMs = 0});
        QSignalSpy spy(f.delegate.get(), &AppDelegate::refreshed);
        f.delegate->applicationDidFinishLaunching();
        // statusWindow() is null until the window is created, so both conditions are polled
        // together.
        QTRY_VERIFY(f.delegate->statusWindow() && f.delegate->statusWindow()->isVisible());
        StatusWindow* window = f.delegate->statusWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Korvela Server"));
        QVERIFY(spy.wait(5000));
        QCOMPARE(window->statusText(), QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(f.health.port()));

        QStringList shown;
        QAbstractButton* copy = nullptr;
        // Buttons named menuItem mirror the menu; hidden ones are skipped, just as hidden actions
        // are skipped below.
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>(QStringLiteral("menuItem"))) {
            if (!b->isVisible())
                continue;
            shown << b->text();
            if (b->text() == QStringLiteral("Скопировать пароль для входа"))
                copy = b;
        }
        QStringList menu;
        // The menu side drops separators, hidden actions and the status line, which the window
        // shows as its status text instead.
        for (QAction* a : f.delegate->menu()->actions())
            if (!a->isSeparator() && a->isVisible() && a != f.delegate->statusLine())
                menu << a->text();
        // Same texts in the same order on both sides.
        QCOMPARE(shown, menu);
        QVERIFY(shown.contains(QStringLiteral("Выйти и остановить сервер")));
        // The wrapped note keeps the height its lines need when more items show.
        const QLabel* note = window->findChild<QLabel*>(QStringLiteral("note"));
        QVERIFY(note);
        // One more visible item changes the layout; flushing posted events and calling activate()
        // makes the window lay out again before the height is read.
        f.delegate->ollamaItem()->setVisible(true);
        QCoreApplication::sendPostedEvents();
        window->layout()->activate();
        // A wrapped label needs heightForWidth at its current width; a smaller height would clip
        // its lines.
        QVERIFY2(note->height() >= note->heightForWidth(note->width()),
                 qPrintable(QStringLiteral("%1 < %2").arg(note->height()).arg(note->heightForWidth(note->width()))));

        QVERIFY(copy);
        copy->click();
        QCOMPARE(f.desktop.alerts.size(), 1); // no password written yet
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Пароль ещё не создан"));

        // Closing only hides the window; the reopen hook brings the same window back.
        window->close();
        QVERIFY(!window->isVisible());
        f.delegate->applicationReopened();
        QVERIFY(window->isVisible());
        f.delegate->applicationWillTerminate();
    }

    void autostartMarkFollowsTheFile()
    {
        Fixture f;
        // Creating the agent file is enough: buildMenu() must show the start-at-login item as
        // checked.
        QDir().mkpath(QFileInfo(f.home.locations().agentPlist).absolutePath());
        QFile agent(f.home.locations().agentPlist);
        QVERIFY(agent.open(QIODevice::WriteOnly));
        agent.close();
        f.delegate->buildMenu();
        QVERIFY(f.delegate->autostartItem()->isChecked());
    }

    void statusFollowsTheBackend_data()
    {
        QTest::addColumn<int>("healthStatus");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("face");
        // Only the healthy row has a %1, filled with the health double's port at compare time.
        QTest::newRow("healthy") << 200 << false << "Korvela работает · 127.0.0.1:%1" << "tray.and.arrow.down.fill";
        QTest::newRow("runs, not answering") << 200 << true << "Запуск…" << "tray.and.arrow.down";
        QTest::newRow("runs, answers 503") << 503 << false << "Запуск…" << "tray.and.arrow.down";
    }
    void statusFollowsTheBackend()
    {
        QFETCH(int, healthStatus);
        QFETCH(bool, hang);
        QFETCH(QString, line);
        QFETCH(QString, face);
        Fixture f;
        HttpResponse answer{healthStatus, "{}"};
        // hang leaves the health request unanswered; both that and a 503 must read as still
        // starting.
        answer.hang = hang;
        f.health.route("GET", "/health", answer);
        // The backend is started directly, so the toggle reads the stop text in every row.
        f.delegate->server().start();
        QVERIFY(f.refreshed());
        QCOMPARE(f.line(), line.contains(QLatin1String("%1")) ? line.arg(f.health.port()) : line);
        QCOMPARE(f.delegate->toggleItem()->text(), QStringLiteral("Остановить"));
        QCOMPARE(f.delegate->iconFace(), face);
        f.delegate->server().stop();
    }

    void stoppedAndStartedFromTheToggle()
    {
        Fixture f;
        f.delegate->buildMenu();
        f.delegate->server().start();
        // Switched to 503 before stopping, so a probe after the stop cannot report the server as
        // running.
        f.health.route("GET", "/health", HttpResponse{503, "{}"}); // nobody answers once stopped
        QSignalSpy spy(f.delegate.get(), &AppDelegate::refreshed);
        // Each toggle ends in a refreshed emission, which the same spy waits for.
        f.delegate->toggleServer(); // stop
        QVERIFY(spy.wait(5000));
        QCOMPARE(f.line(), QStringLiteral("Korvela остановлена"));
        QCOMPARE(f.delegate->toggleItem()->text(), QStringLiteral("Запустить"));
        f.delegate->toggleServer(); // start
        QVERIFY(spy.wait(5000));
        QVERIFY(f.delegate->server().running());
        QCOMPARE(f.delegate->toggleItem()->text(), QStringLiteral("Остановить"));
        f.delegate->server().stop();
    }

    // The tray item tells a failed backend by its status and its face's name, and its
    // tooltip is the status line.
    void trayItemTellsTheFailure()
    {
        // The script prints an address-in-use message and exits with 1 at once, so the backend
        // fails right after launch.
        Fixture f("echo 'Address already in use'; exit 1\n");
        f.delegate->applicationDidFinishLaunching();
        StatusNotifierItem* item = f.delegate->notifierItem();
        QVERIFY(item);
        // itemIsMenu tells the tray that a click opens the menu.
        QVERIFY(item->itemIsMenu());
        QTRY_COMPARE_WITH_TIMEOUT(f.delegate->iconFace(), QStringLiteral("exclamationmark.triangle"), 10000);
        QCOMPARE(item->status(), QStringLiteral("NeedsAttention"));
        QCOMPARE(item->toolTip().text, f.line());
        QVERIFY(!item->iconPixmap().isEmpty());
        // Started again and running: the item is back to normal.
        f.resources.script("exec sleep 60\n");
        f.delegate->toggleServer();
        QTRY_COMPARE_WITH_TIMEOUT(item->status(), QStringLiteral("Active"), 10000);
        f.delegate->applicationWillTerminate();
    }

    // Without a browser or file manager the click is answered in one Russian sentence
    // that says where to go by hand.
    void openingWithoutAProgramIsSaid_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("title");
        QTest::newRow("browser") << "Открыть Korvela" << "Браузер не открылся";
        QTest::newRow("file manager") << "Папка с данными" << "Файловый менеджер не открылся";
    }
    void openingWithoutAProgramIsSaid()
    {
        QFETCH(QString, item);
        QFETCH(QString, title);
        Fixture f;
        QDir().mkpath(f.home.locations().dataFolder);
        // Makes every open request fail, so each click must end in an alert.
        f.desktop.openSucceeds = false;
        QMenu* menu = f.delegate->buildMenu();
        // Triggers only the action whose text matches this row's item.
        for (QAction* action : menu->actions())
            if (action->text() == item)
                action->trigger();
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts[0].title, title);
        // The alert must be a single sentence ending in a period, with no line break, naming the
        // first recorded open attempt as a local path or as a URL.
        QVERIFY(f.desktop.alerts[0].text.endsWith(QLatin1Char('.')));
        QVERIFY(!f.desktop.alerts[0].text.contains(QLatin1Char('\n')));
        QVERIFY(f.desktop.alerts[0].text.contains(f.desktop.opened.value(0).isLocalFile()
                                                      ? f.desktop.opened.value(0).toLocalFile()
                                                      : f.desktop.opened.value(0).toString()));
    }

    // A screen reader finds the start-at-login item as a toggle with its state.
    void autostartIsAToggle()
    {
        Fixture f;
        QMenu* menu = f.delegate->buildMenu();
        // Walks the menu's accessible children by their names to find the start-at-login toggle.
        QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(menu);
        QVERIFY(tree);
        QAccessibleInterface* toggle = nullptr;
        for (int i = 0; i < tree->childCount(); ++i)
            if (tree->child(i)->text(QAccessible::Name) == QStringLiteral("Запускать при включении компьютера"))
                toggle = tree->child(i);
        QVERIFY(toggle);
        QVERIFY(toggle->state().checkable);
        const bool before = toggle->state().checked;
        f.delegate->autostartItem()->trigger();
        // Triggering the item must flip the checked state the accessible interface reports.
        QCOMPARE(bool(toggle->state().checked), !before);
    }

    void aFailureStopsTheProbesUntilStartedAgain()
    {
        Fixture f("echo 'Address already in use'; exit 1\n");
        f.delegate->buildMenu();
        // Waits for the backend to end by itself, which the failing script does at once.
        QSignalSpy ended(&f.delegate->server(), &Server::endedByItself);
        f.delegate->server().start();
        QVERIFY(ended.wait(5000));
        // Set visible by hand to check that the failure does not hide it.
        f.delegate->remoteItem()->setVisible(true); // as if published
        // Request counts before the refresh; after a failure refresh() must send no probes and no
        // polls, so the counts stay equal.
        const qsizetype probes = f.health.requests.size() + f.ollama.requests.size();
        const int polls = f.delegate->tailnetPolls();
        f.delegate->refresh();
        // A short wait gives any stray probe time to reach the doubles.
        QTest::qWait(300);
        QCOMPARE(f.line(), QStringLiteral("Порт %1 занят: возможно, сервер уже запущен").arg(f.health.port()));
        QCOMPARE(f.delegate->toggleItem()->text(), QStringLiteral("Запустить"));
        QCOMPARE(f.delegate->iconFace(), QStringLiteral("exclamationmark.triangle"));
        QCOMPARE(f.health.requests.size() + f.ollama.requests.size(), probes);
        QCOMPARE(f.delegate->tailnetPolls(), polls);
        QVERIFY(f.delegate->remoteItem()->isVisible());

        f.resources.script("exec sleep 60\n");
        // Running but answering 503: the line goes back to starting.
        f.health.route("GET", "/health", HttpResponse{503, "{}"});
        QSignalSpy spy(f.delegate.get(), &AppDelegate::refreshed);
        f.delegate->toggleServer();
        QVERIFY(spy.wait(5000));
        QCOMPARE(f.line(), QStringLiteral("Запуск…"));
        // Healthy again, so the next refresh shows the address.
        f.health.route("GET", "/health", HttpResponse{200, "{}"});
        QVERIFY(f.refreshed());
        QCOMPARE(f.line(), QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(f.health.port()));
        f.delegate->server().stop();
    }

    void copyToken()
    {
        Fixture f;
        f.delegate->buildMenu();
        // No secrets file yet: the alert says to try again later, and nothing is copied.
        f.delegate->copyToken();
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Пароль ещё не создан"));
        QCOMPARE(f.desktop.alerts[0].text,
                 QStringLiteral("Пароль будет создан после завершения первого запуска сервера. Повторите через минуту."));
        QVERIFY(f.desktop.clipboard.isEmpty());

        // There but unreadable: no use waiting a minute.
        f.home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=\xff\xfe\n");
        f.delegate->copyToken();
        QCOMPARE(f.desktop.alerts.size(), 2);
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Пароль не прочитался"));
        QVERIFY(f.desktop.clipboard.isEmpty());

        // A link to a password elsewhere: never read through, so never used.
        const QString secrets = f.home.locations().secretsFile;
        const QString elsewhere = QDir(f.home.path()).filePath(QStringLiteral("elsewhere.env"));
        QFile planted(elsewhere);
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write("APP_AUTH_TOKEN=planted\n");
        planted.close();
        QVERIFY(QFile::remove(secrets));
        QVERIFY(QFile::link(elsewhere, secrets));
        f.delegate->copyToken();
        QCOMPARE(f.desktop.alerts.size(), 3);
        QCOMPARE(f.desktop.alerts[2].title, QStringLiteral("Пароль не защищён"));
        QCOMPARE(f.desktop.alerts[2].text,
                 QStringLiteral("Файл с паролем (secrets.env в папке с данными) не удалось сделать доступным только вашей учётной записи: "
                                "он принадлежит другому пользователю, это ссылка на другой файл или его права не меняются. Пока это так, "
                                "программа пароль не использует.\n\nПроверьте владельца файла и права на него: читать его должны только вы."));
        QVERIFY(f.desktop.clipboard.isEmpty());
        QVERIFY(QFile::remove(secrets));

        // Readable by others (an older version, a restore): made private, then used.
        f.home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=s3cret\n");
        // Owner read and write plus read for others; copying must tighten this to 0600 before the
        // token is used.
        QVERIFY(QFile::setPermissions(secrets, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        // Started so the refresh below gets a healthy report.
        f.delegate->server().start();
        f.delegate->copyToken();
        QCOMPARE(f.desktop.clipboard, QStringLiteral("s3cret"));
        QCOMPARE(fileMode(secrets), 0600);
        // A successful copy leaves a note in the status line instead of an alert.
        QCOMPARE(f.line(), QStringLiteral("Пароль скопирован"));
        QCOMPARE(f.desktop.alerts.size(), 3);
        QVERIFY(f.refreshed()); // the next health report overwrites the note
        QCOMPARE(f.line(), QStringLiteral("Korvela работает · 127.0.0.1:%1").arg(f.health.port()));
        f.delegate->server().stop();
    }

    void opensAndReveals()
    {
        Fixture f;
        const Locations& l = f.home.locations();
        f.delegate->openApp();
        f.delegate->openLog();
        f.delegate->openDataFolder();
        // Each open goes through the desktop double in call order: the server URL, then the log
        // file and the data folder as file URLs.
        QCOMPARE(f.desktop.opened, (QList<QUrl>{l.serverURL, QUrl::fromLocalFile(l.logFile), QUrl::fromLocalFile(l.dataFolder)}));

        const QString logs = QDir(l.dataFolder).filePath(QStringLiteral("logs"));
        // With no log file present the logs folder itself is revealed; once the file exists, the
        // file is revealed instead.
        f.delegate->openOllamaLog();
        f.home.writeData(QStringLiteral("logs/ollama.log"), "x");
        f.delegate->openOllamaLog();
        QCOMPARE(f.desktop.revealed, (QStringList{logs, logs + QStringLiteral("/ollama.log")}));
    }
};

KORVELA_TEST(MenuTest)
#include "tst_menu.moc"
