/*
 * Drives the update check against the HTTP double: Release::decode on manifest bodies, the
 * whole-megabyte size in the offer, the alert UpdateFlow::checkUpdate raises for each server
 * answer, the refusal of a second check while one is pending, and the choice of base address from
 * the environment. Each data-driven slot runs once per row of its _data twin. Each flow row builds
 * a fresh UpdateFixture and sets routes, the running version and the queued desktop answer before
 * flow() is first called.
 */
#include "UpdateFixture.h"
#include "update/Release.h"
#include "update/Update.h"
#include "support/TestMain.h"

#include "BuildSettings.h"

#include <QTest>

namespace {
// Sixty-four characters, the length of a hex-encoded SHA-256 digest, shared by every manifest
// built below.
const QByteArray digest = QByteArray(64, 'a');

// Builds a manifest with every required member. `extra` is spliced in before the closing brace, so
// it must start with a comma. The size, 52428800 bytes, is 50 × 1048576, which is why offerTail
// reads 50 MB.
QByteArray manifest(const QByteArray& version, const QByteArray& extra = {})
{
    return "{\"version\":\"" + version + "\",\"url\":\"http://127.0.0.1:1/p.deb\",\"size\":52428800,\"sha256\":\""
        + digest + "\"" + extra + "}";
}

// The end of every offer text: a blank line, the download question with the size in whole
// megabytes, then the restart note. Rows append it after the installed-version sentence and any
// notes.
const QString offerTail = QStringLiteral("\n\nСкачать 50 МБ и открыть установщик?\n"
                                         "После установки сервер мягко остановится и запустится уже новой версией.");
} // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void decoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("notes"); // "-" for none
        QTest::newRow("complete") << manifest("1.2", ",\"notes\":\"Новое\"") << true << qint64(52428800) << "Новое";
        // Unknown members are skipped even when nested. A missing notes member and a null one both
        // decode to no notes, shown as "-".
        QTest::newRow("unknown members ignored") << manifest("1.2", ",\"channel\":{\"x\":[1]}") << true << qint64(52428800) << "-";
        QTest::newRow("notes null") << manifest("1.2", ",\"notes\":null") << true << qint64(52428800) << "-";
        // A number written with an exponent is accepted when its value is whole: 1.0e3 gives 1000,
        // while 1.5 (a few rows down) is refused.
        QTest::newRow("size written as 1.0e3") << QByteArray("{\"version\":\"1\",\"url\":\"u\",\"size\":1.0e3,\"sha256\":\"s\"}") << true << qint64(1000) << "-";
        // A missing required member or one of the wrong JSON type makes decode return no value.
        // Notes may be absent or null, but a number there is refused.
        QTest::newRow("no sha256") << QByteArray("{\"version\":\"1\",\"url\":\"u\",\"size\":1}") << false << qint64(0) << "-";
        QTest::newRow("no version") << QByteArray("{\"url\":\"u\",\"size\":1,\"sha256\":\"s\"}") << false << qint64(0) << "-";
        QTest::newRow("size as text") << QByteArray("{\"version\":\"1\",\"url\":\"u\",\"size\":\"1\",\"sha256\":\"s\"}") << false << qint64(0) << "-";
        QTest::newRow("size with a fraction") << QByteArray("{\"version\":\"1\",\"url\":\"u\",\"size\":1.5,\"sha256\":\"s\"}") << false << qint64(0) << "-";
        QTest::newRow("url as number") << QByteArray("{\"version\":\"1\",\"url\":5,\"size\":1,\"sha256\":\"s\"}") << false << qint64(0) << "-";
        QTest::newRow("notes as number") << manifest("1.2", ",\"notes\":5") << false << qint64(0) << "-";
        // Only a single object decodes. An array, an HTML page, or a valid object followed by even
        // one more byte is refused.
        QTest::newRow("an array") << QByteArray("[1]") << false << qint64(0) << "-";
        QTest::newRow("an error page") << QByteArray("<html>502</html>") << false << qint64(0) << "-";
        QTest::newRow("trailing garbage") << manifest("1.2") + "x" << false << qint64(0) << "-";
        // The version becomes part of the saved file's name, so a version that climbs out of
        // Downloads is refused here.
        QTest::newRow("version leading out of Downloads") << manifest("../../.profile") << false << qint64(0) << "-";
    }
    void decoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(qint64, size);
        QFETCH(QString, notes);
        const std::optional<Release> release = Release::decode(json);
        QCOMPARE(release.has_value(), decodes);
        if (!release)
            return;
        QCOMPARE(release->size, size);
        // Maps absent notes to "-", so one QString column covers both cases.
        QCOMPARE(release->notes.value_or(QStringLiteral("-")), notes);
    }

    void megabytes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("shown");
        // 50 × 1048576 = 52428800 shows as 50, so the unit is the binary megabyte.
        QTest::newRow("50 MiB exactly") << qint64(50) * 1048576 << qint64(50);
        // The remainder is dropped: 1048575 bytes shows as 0, and 3 × 1048576 − 1 = 3145727 bytes
        // shows as 2, not 3.
        QTest::newRow("one byte short of 1 MiB") << qint64(1048575) << qint64(0);
        QTest::newRow("fraction dropped") << qint64(3) * 1048576 - 1 << qint64(2);
    }
    void megabytes()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, shown);
        Release release;
        release.size = size;
        QCOMPARE(release.megabytes(), shown);
    }

    void theCheckAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString failed = QStringLiteral("Не удалось спросить сервер обновлений");
        const QString checkLine = QStringLiteral("Проверьте связь и попробуйте ещё раз.");
        QTest::newRow("offered") << 200 << manifest("1.11") << "1.10" << "Есть обновление 1.11" << "Установлена 1.10." + offerTail;
        // The status does not decide. A 404 whose body is a valid manifest still gives an offer.
        QTest::newRow("404 with a manifest") << 404 << manifest("1.11") << "1.10" << "Есть обновление 1.11" << "Установлена 1.10." + offerTail;
        // 1.2 is offered while 1.10 runs, though 2 < 10 part by part, so the manifest's version
        // need not be higher. The equal version in the "same version" row gives the up-to-date
        // alert instead.
        QTest::newRow("1.2 while 1.10 runs") << 200 << manifest("1.2") << "1.10" << "Есть обновление 1.2" << "Установлена 1.10." + offerTail;
        QTest::newRow("notes null") << 200 << manifest("1.2", ",\"notes\":null") << "1.10" << "Есть обновление 1.2" << "Установлена 1.10." + offerTail;
        // Null and empty notes add nothing, not even the blank line that present notes bring.
        QTest::newRow("notes empty") << 200 << manifest("1.2", ",\"notes\":\"\"") << "1.10" << "Есть обновление 1.2" << "Установлена 1.10." + offerTail;
        // Notes are inserted as written between the installed line and offerTail. The %1 stays
        // literal, and the escaped \n becomes a line break.
        QTest::newRow("notes") << 200 << manifest("1.2", ",\"notes\":\"Быстрее на 50%1.\\nИсправлено.\"") << "1.10"
                               << "Есть обновление 1.2" << "Установлена 1.10.\n\nБыстрее на 50%1.\nИсправлено." + offerTail;
        // With no version of its own, the text expects the running version to read 0.
        QTest::newRow("own version missing") << 200 << manifest("1.2") << Update::runningVersion(nullptr)
                                             << "Есть обновление 1.2" << "Установлена 0." + offerTail;
        // On an equal version the notes are not shown, and the only button is Понятно.
        QTest::newRow("same version") << 200 << manifest("1.10", ",\"notes\":\"Новое\"") << "1.10"
                                      << "Установлена последняя версия" << "Версия 1.10.";
        // Every answer that fails to decode, whether a bad member, an error page or no server at
        // all, gets the same failure alert.
        QTest::newRow("no sha256") << 200 << QByteArray("{\"version\":\"1.2\",\"url\":\"u\",\"size\":1}") << "1.10" << failed << checkLine;
        QTest::newRow("size as text") << 200 << QByteArray("{\"version\":\"1.2\",\"url\":\"u\",\"size\":\"1\",\"sha256\":\"s\"}") << "1.10" << failed << checkLine;
        QTest::newRow("error page") << 502 << QByteArray("<html>Bad gateway</html>") << "1.10" << failed << checkLine;
        QTest::newRow("empty body") << 200 << QByteArray() << "1.10" << failed << checkLine;
        QTest::newRow("no server") << 0 << QByteArray() << "1.10" << failed << checkLine;
        // A manifest is capped at 1 MiB, whitespace or not.
        const QByteArray valid = manifest("1.11");
        // The padding makes the body exactly 1 << 20 = 1048576 bytes, and that is accepted. One
        // more space (the last row) is refused, so the cap includes 1048576 itself. Leading spaces
        // alone would still be valid JSON.
        QTest::newRow("padded to just under 1 MiB") << 200 << QByteArray((1 << 20) - valid.size(), ' ') + valid << "1.10"
                                                    << "Есть обновление 1.11" << "Установлена 1.10." + offerTail;
        QTest::newRow("3 MiB manifest") << 200 << QByteArray(3 << 20, ' ') + valid << "1.10" << failed << checkLine;
        QTest::newRow("one byte over 1 MiB") << 200 << QByteArray((1 << 20) - valid.size() + 1, ' ') + valid << "1.10"
                                             << failed << checkLine;
    }
    void theCheckAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, running);
        QFETCH(QString, title);
        QFETCH(QString, text);
        UpdateFixture f;
        f.server.route("GET", "/server/latest.json", HttpResponse{status, body});
        // Status 0 means no server: the base moves to a free local port, so the check cannot
        // connect and the double records nothing.
        if (status == 0)
            f.setup.base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        f.setup.runningVersion = running;
        // Queues Не сейчас as the answer, so an offer is declined and no package is fetched.
        f.desktop.answer(QStringLiteral("Не сейчас"));

        f.flow().checkUpdate();
        // The waiting window shows as soon as checkUpdate returns, before any reply, and is hidden
        // by the time the alert is up.
        QVERIFY(f.waiting.visible());
        QCOMPARE(f.waiting.text(), QStringLiteral("Спрашиваю сервер обновлений…"));
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 1, 5000);
        QVERIFY(!f.waiting.visible());
        const Alert& alert = f.desktop.alerts.first();
        QCOMPARE(alert.title, title);
        QCOMPARE(alert.text, text);
        // Offer titles begin with Есть and carry Скачать and Не сейчас. The other rows get a
        // single Понятно.
        const bool offer = title.startsWith(QStringLiteral("Есть"));
        const QStringList buttons = offer ? QStringList{QStringLiteral("Скачать"), QStringLiteral("Не сейчас")}
                                          : QStringList{QStringLiteral("Понятно")};
        QCOMPARE(alert.buttons, buttons);
        if (status != 0) {
            QCOMPARE(f.server.requests.size(), 1);
            QCOMPARE(f.server.requests.first().path, QByteArray("/server/latest.json"));
        }
        // "Не сейчас" downloads nothing.
        QTest::qWait(100);
        QCOMPARE(f.server.requests.size(), status != 0 ? 1 : 0);
        QVERIFY(!f.waiting.visible());
    }

    void theOfferDownloads()
    {
        UpdateFixture f;
        const QByteArray package = "package bytes";
        f.server.route("GET", "/server/latest.json",
                       HttpResponse::json(200, "{\"version\":\"1.2\",\"url\":\"" + f.server.url(QStringLiteral("/p")).toEncoded()
                                                   + "\",\"size\":13,\"sha256\":\"" + UpdateFixture::sha256(package).toLatin1() + "\"}"));
        f.server.route("GET", "/p", HttpResponse{200, package, "application/octet-stream"});
        f.flow().checkUpdate(); // nothing queued: the first button, "Скачать"
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.opened.size(), 1, 5000);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.opened.first().toLocalFile(), QDir(f.downloads()).filePath(QStringLiteral("Korvela-Server-1.2.deb")));
    }

    // A second check while the server is still being asked asks nothing more.
    void oneCheckAtATime()
    {
        UpdateFixture f;
        HttpResponse slow{200, {}};
        // Three pieces 200 ms apart that are not a manifest, so the check stays pending for about
        // 400 ms and then fails.
        slow.chunks = {"not ", "a ", "manifest"};
        slow.chunkDelayMs = 200;
        f.server.route("GET", "/server/latest.json", slow);
        f.flow().checkUpdate();
        // Called while the first check is pending. The test expects neither a second request nor a
        // second alert from it.
        f.flow().checkUpdate();
        QVERIFY(f.waiting.visible());
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 1, 10000);
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Не удалось спросить сервер обновлений"));
        QTest::qWait(300);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.server.requests.size(), 1);
        // Once answered, the next check asks again.
        f.flow().checkUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.requests.size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 2, 10000);
    }

    void baseAddress_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<bool>("release");
        QTest::addColumn<bool>("honoured");
        // The variable is honoured only outside release builds, and only for loopback HTTP or any
        // HTTPS address. An unset, malformed or plain-HTTP-elsewhere value falls back to HTTPS on
        // the build's update host.
        QTest::newRow("unset") << "" << false << false;
        QTest::newRow("loopback double") << "http://127.0.0.1:8123" << false << true;
        QTest::newRow("localhost") << "http://localhost:8123/base" << false << true;
        QTest::newRow("HTTPS elsewhere") << "https://staging.example.org" << false << true;
        QTest::newRow("plain HTTP elsewhere") << "http://updates.example.org" << false << false;
        QTest::newRow("not an address") << "::nonsense" << false << false;
        QTest::newRow("release build") << "http://127.0.0.1:8123" << true << false;
    }
    void baseAddress()
    {
        QFETCH(QString, variable);
        QFETCH(bool, release);
        QFETCH(bool, honoured);
        // Starts from an empty environment, so the machine's own variables cannot reach the row.
        QProcessEnvironment env;
        if (!variable.isEmpty())
            env.insert(QStringLiteral("KORVELA_UPDATE_BASE"), variable);
        const QUrl base = Update::baseAddress(env, release);
        QCOMPARE(base, honoured ? QUrl(variable) : QUrl(QStringLiteral("https://") + QString::fromUtf8(BuildSettings::updateHost)));
        // The manifest path is appended to the base's own path, so /base in the localhost row
        // stays in front of /server/latest.json.
        QCOMPARE(Update::manifestAddress(base).path(), base.path() + QStringLiteral("/server/latest.json"));
        // An empty version string reads as 0, the same text the "own version missing" row expects.
        QCOMPARE(Update::runningVersion(""), QStringLiteral("0"));
    }
};

KORVELA_TEST(UpdateCheckTest)
#include "tst_check.moc"
