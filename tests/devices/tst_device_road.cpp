// The device dialogs against the real development backend: the access key written to
// the device file is one the backend accepts, and the device then shows when it came.
#include "devices/DevicesFlow.h"
#include "enroll/Keyring.h"
#include "platform/Http.h"
#include "platform/Waiting.h"
#include "supervisor/Server.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {
// The HTTP status of GET `url` with `token` as the bearer; 0 without an answer.
int statusWith(const QUrl& url, const QString& token)
{
    QNetworkRequest request = makeRequest(url, 5000);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = sharedHttp().get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(8000))
        return 0;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}
} // namespace

class DeviceRoadTest : public QObject {
    Q_OBJECT
private slots:
    void issuedKeyIsAccepted()
    {
        TestHome home;
        ScriptedDesktop desktop;
        // The code is stored as the key ring's only slot and must come back unchanged as the first
        // line of the device file.
        const QString code = QStringLiteral("korvela://enroll/eyJkZXZpY2UiOiJpcGhvbmUifQ.c2lnbmF0dXJl");
        Keyring keyring;
        // The fields are code, role, title, then three empty optionals: no device, no time, no
        // own-computer flag. So the slot is a free one, and its title names the device file
        // checked below.
        keyring.slotList = {{code, QStringLiteral("iphone"), QStringLiteral("iPhone Маши"), {}, {}, {}}};
        QVERIFY(keyring.save());

        // A real backend, not the scripted one. The flow cannot hand out a key until the health
        // check passes.
        Server backend;
        backend.start();
        QVERIFY(waitUntilHealthy(backend, 15000));
        Waiting waiting;
        TestHost host;
        host.name = QStringLiteral("office-pc.tail1234.ts.net");
        DevicesFlow flow(desktop, waiting, host);

        // The answers are used in order: the empty main dialog, the add dialog, then the result.
        // `given.size() == 3` shows that all three were used.
        desktop.answer(QStringLiteral("Добавить устройство…"));
        desktop.answer(QStringLiteral("Выдать код"));
        desktop.answer(QStringLiteral("Готово"));
        flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(desktop.given.size() == 3 && !flow.busy(), 20000);
        QVERIFY2(desktop.unmatched.isEmpty(), qPrintable(desktop.unmatched.join(", ")));

        // The file is written to the test home's Desktop and named after the slot title plus
        // ".korvela".
        QFile file(QDir(home.path()).filePath(QStringLiteral("Desktop/iPhone Маши.korvela")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // There are four elements: code, server, token, and whatever follows the last newline.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], code);
        QCOMPARE(lines[1], QStringLiteral("server: http://office-pc.tail1234.ts.net"));
        QVERIFY(lines[2].startsWith(QStringLiteral("token: ")));
        // Seven characters is the length of "token: ".
        const QString token = lines[2].mid(7);
        QVERIFY(!token.isEmpty());

        const QUrl devices = home.locations().serverEndpoint(QStringLiteral("api/devices"));
        // 200 for the issued key and 401 for the same key with one extra character show that the
        // backend checks the exact key, not just that some bearer is present.
        QCOMPARE(statusWith(devices, token), 200);
        QCOMPARE(statusWith(devices, token + QLatin1Char('x')), 401);

        // A second run with only "Готово". The 200 call above is the device's only use of its key,
        // so the register must show a time rather than "ни разу".
        desktop.answer(QStringLiteral("Готово"));
        flow.manageDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!flow.busy(), 20000);
        // Only the format dd.mm.yyyy hh:mm is checked, because the moment of the call above is not
        // fixed.
        static const QRegularExpression listed(
            QStringLiteral("^Заведены:\n\n  • iPhone Маши — заходило: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d$"));
        // The last alert is the main dialog of the second run.
        QVERIFY2(listed.match(desktop.alerts.last().text).hasMatch(), qPrintable(desktop.alerts.last().text));

        backend.stop();
    }
};

KORVELA_TEST(DeviceRoadTest)
#include "tst_device_road.moc"
