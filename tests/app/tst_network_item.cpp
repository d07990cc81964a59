// The refresh loop's network poll and the menu's address item that shows its result.
#include "app/AppDelegate.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/RemoteAccessFlow.h"

#include <QAction>
#include <QJsonArray>
#include <QMenu>
#include <QTest>

namespace {
// The backend port of the current test home as text.
QString port()
{
    return QString::number(Locations::current().serverPort);
}

const QString name = QStringLiteral("korvela.tail0000.ts.net");

// The double's network: running under `name`, publishing the backend when `published`.
QJsonObject network(const QString& backendState, bool published)
{
    QJsonObject control{{"backendState", backendState}, {"dnsName", name + QLatin1Char('.')}};
    if (published)
        control.insert(QStringLiteral("served"),
                       QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443}, {"target", QStringLiteral("http://127.0.0.1:") + port()}}});
    return control;
}

// A test home with an installed client double and nothing answering as Ollama.
struct Fixture {
    TailscaleDouble tailscale;
    TestHome home;
    ScriptedDesktop desktop;

    Fixture()
    {
        tailscale.useInstalledClient();
        home.update([](Locations& l) { l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort())); });
    }
};
} // namespace

class NetworkItemTest : public QObject {
    Q_OBJECT
private slots:
    // A daemon that hangs: the refreshes go on, but no second poll joins the queue while
    // the first is out.
    void onePollAtATime()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // The first status call takes a while.
        tailscale.script(QStringLiteral("status"), QJsonArray{QJsonObject{{"delay", 2}}});
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000, .networkPollRefreshes = 5});
        for (int i = 0; i < 16; ++i) // the polls fall on the 1st, 6th, 11th and 16th
            delegate.refresh();
        // The queue runs in order: once this marker is through, every queued poll is too.
        bool through = false;
        Tailnet::async<int>(&delegate, [] { return 0; }, [&through](int) { through = true; });
        QTRY_VERIFY_WITH_TIMEOUT(through, 60000);
        int polls = 0;
        for (const QStringList& call : tailscale.toolCalls())
            polls += call.value(0) == QLatin1String("status");
        QCOMPARE(polls, 1);
    }

    // In the background the network is asked once every networkPollRefreshes refreshes,
    // which with the 3-s timer is within a minute; opening the menu asks at once and
    // starts the count again.
    void pollsOnceAMinuteInTheBackground()
    {
        Fixture f;
        const AppSettings settings{.refreshIntervalMs = 60000};
        QVERIFY(settings.networkPollRefreshes * AppSettings{}.refreshIntervalMs < 60000);
        AppDelegate delegate(f.desktop, settings);
        delegate.buildMenu();
        const auto refreshes = [&](int n) {
            for (int i = 0; i < n; ++i)
                delegate.refresh();
            // Each poll has come back before the next is due.
            QVERIFY(TailscaleDouble::drainQueue());
        };
        refreshes(1);
        QCOMPARE(delegate.tailnetPolls(), 1);  // the first refresh asks
        refreshes(settings.networkPollRefreshes - 1);
        QCOMPARE(delegate.tailnetPolls(), 1);
        refreshes(1);
        QCOMPARE(delegate.tailnetPolls(), 2);
        refreshes(settings.networkPollRefreshes - 2);
        emit delegate.menu()->aboutToShow();
        QCOMPARE(delegate.tailnetPolls(), 3);
        QVERIFY(TailscaleDouble::drainQueue());
        refreshes(settings.networkPollRefreshes - 1);
        QCOMPARE(delegate.tailnetPolls(), 3);
        refreshes(1);
        QCOMPARE(delegate.tailnetPolls(), 4);
    }

    // Opening the menu or the status window shows a change made elsewhere (in a terminal)
    // as soon as the network answers, although the refresh loop would not ask for a while.
    void openingShowsAChangeMadeElsewhere_data()
    {
        QTest::addColumn<bool>("window");  // the status window instead of the menu
        QTest::addColumn<QString>("stateBefore");
        QTest::addColumn<bool>("publishedBefore");
        QTest::addColumn<QString>("stateAfter");
        QTest::addColumn<bool>("publishedAfter");
        QTest::addColumn<bool>("shown");  // the address item afterwards
        for (const bool window : {false, true}) {
            const QString how = window ? QStringLiteral("status window: ") : QStringLiteral("menu: ");
            QTest::newRow(qPrintable(how + "withdrawn")) << window << "Running" << true << "Running" << false << false;
            QTest::newRow(qPrintable(how + "tailscale down")) << window << "Running" << true << "Stopped" << true << false;
            QTest::newRow(qPrintable(how + "published")) << window << "Running" << false << "Running" << true << true;
        }
    }
    void openingShowsAChangeMadeElsewhere()
    {
        QFETCH(bool, window);
        QFETCH(QString, stateBefore);
        QFETCH(bool, publishedBefore);
        QFETCH(QString, stateAfter);
        QFETCH(bool, publishedAfter);
        QFETCH(bool, shown);
        Fixture f;
        f.tailscale.setControl(network(stateBefore, publishedBefore));
        AppDelegate delegate(f.desktop, {.refreshIntervalMs = 60000});
        delegate.buildMenu();
        delegate.refresh();
        QVERIFY(TailscaleDouble::drainQueue());
        QCOMPARE(delegate.remoteItem()->isVisible(), !shown);

        f.tailscale.setControl(network(stateAfter, publishedAfter));
        if (window)
            delegate.showStatusWindow();
        else
            delegate.menu()->popup(QPoint(0, 0));
        QTRY_COMPARE_WITH_TIMEOUT(delegate.remoteItem()->isVisible(), shown, 30000);
        if (shown)
            QCOMPARE(delegate.remoteItem()->text(), QStringLiteral("Для других устройств: ") + name);
        QCOMPARE(delegate.tailnetPolls(), 2);
        delegate.menu()->hide();
    }

    // The menu's address item shows the state the remote-access flow keeps: the refresh
    // loop's poll brings it, a click copies it, a fresher unpublished state hides it; and
    // "Удалённый доступ…" opens the flow's dialog.
    void menuFollowsTheRemoteAccessFlow()
    {
        Fixture f;
        f.tailscale.setControl(network("Running", true));
        ScriptedDesktop& desktop = f.desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
        delegate.buildMenu();
        QVERIFY(!delegate.remoteItem()->isVisible());
        delegate.refresh();  // the first refresh polls
        QTRY_VERIFY_WITH_TIMEOUT(delegate.remoteItem()->isVisible(), 30000);
        QCOMPARE(delegate.remoteItem()->text(), QStringLiteral("Для других устройств: ") + name);
        QCOMPARE(delegate.remoteItem()->toolTip(), QStringLiteral("Нажмите, чтобы скопировать"));
        QCOMPARE(delegate.networkName(), std::optional(name));
        delegate.remoteItem()->trigger();
        QCOMPARE(desktop.clipboard, QStringLiteral("http://%1:%2").arg(name, port()));
        QCOMPARE(delegate.statusLine()->text(), QStringLiteral("Адрес скопирован"));

        delegate.remote().apply(Tailnet::State{true, true, name, false});
        QVERIFY(!delegate.remoteItem()->isVisible());

        QAction* remoteAccess = nullptr;
        for (QAction* item : delegate.menu()->actions())
            if (item->text() == QStringLiteral("Удалённый доступ…"))
                remoteAccess = item;
        QVERIFY(remoteAccess);
        desktop.answer(QStringLiteral("Готово"));
        remoteAccess->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.alerts.size(), 1, 30000);
        QCOMPARE(desktop.alerts[0].title, QStringLiteral("Доступ открыт"));
        QCOMPARE(desktop.alerts.size(), 1);
    }
};

KORVELA_TEST(NetworkItemTest)
#include "tst_network_item.moc"
