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
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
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

    // The menu's address item shows the state the remote-access flow keeps: the refresh
    // loop's poll brings it, a click copies it, a fresher unpublished state hides it; and
    // "Удалённый доступ…" opens the flow's dialog.
    void menuFollowsTheRemoteAccessFlow()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        home.update([](Locations& l) { l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort())); });
        const QString name = QStringLiteral("korvela.tail0000.ts.net");
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        tailscale.set(QStringLiteral("dnsName"), name + QLatin1Char('.'));
        tailscale.set(QStringLiteral("served"), QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443},
                                                                       {"target", QStringLiteral("http://127.0.0.1:") + port()}}});
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
        delegate.buildMenu();
        QVERIFY(!delegate.remoteItem()->isVisible());
        do
            delegate.refresh();
        while (delegate.tailnetPolls() % 5 != 1);
        QTRY_VERIFY_WITH_TIMEOUT(delegate.remoteItem()->isVisible(), 10000);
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
        QTRY_COMPARE_WITH_TIMEOUT(desktop.alerts.size(), 1, 10000);
        QCOMPARE(desktop.alerts[0].title, QStringLiteral("Доступ открыт"));
        QCOMPARE(desktop.alerts.size(), 1);
    }
};

KORVELA_TEST(NetworkItemTest)
#include "tst_network_item.moc"
