// The menu's "Проверить обновление…" in a build with a release key: the signed manifest
// of a loopback update server reaches the offer.
#include "app/AppDelegate.h"
#include "support/HttpDouble.h"
#include "support/OpenSsl.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAction>
#include <QMenu>
#include <QTest>

class UpdateItemTest : public QObject {
    Q_OBJECT
private slots:
    void menuItemOffersTheSignedRelease()
    {
        TestHome home;
        HttpDouble server;
        const ReleaseKey key;
        const QByteArray manifest = "{\"version\":\"1.11\",\"url\":\"" + server.url(QStringLiteral("/p.deb")).toEncoded()
            + "\",\"size\":52428800,\"sha256\":\"" + QByteArray(64, 'a') + "\"}";
        server.route("GET", "/server/latest.json", HttpResponse::json(200, manifest));
        server.route("GET", "/server/latest.json.sig", HttpResponse::text(200, key.sign(manifest)));
        AppSettings settings{.refreshIntervalMs = 60000};
        settings.update.base = server.url();
        settings.update.runningVersion = QStringLiteral("1.10");
        settings.update.keys = {key.publicKey()};
        ScriptedDesktop desktop;
        AppDelegate delegate{desktop, settings};
        delegate.buildMenu();

        QAction* check = nullptr;
        for (QAction* item : delegate.menu()->actions())
            if (item->text() == QStringLiteral("Проверить обновление…"))
                check = item;
        QVERIFY(check);
        desktop.answer(QStringLiteral("Не сейчас"));
        check->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.alerts.size(), 1, 10000);
        QCOMPARE(desktop.alerts[0].title, QStringLiteral("Есть обновление 1.11"));
        QCOMPARE(desktop.alerts[0].buttons, (QStringList{QStringLiteral("Скачать"), QStringLiteral("Не сейчас")}));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests[1].path, QByteArray("/server/latest.json.sig"));
    }
};

KORVELA_TEST(UpdateItemTest)
#include "tst_update_item.moc"
