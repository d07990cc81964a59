// With release keys, the update check takes a manifest only when one of them signed its
// exact bytes; the signatures are made as a release is signed, by scripts/sign-release.
#include "UpdateFixture.h"
#include "support/OpenSsl.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
// Alert titles expected below: refused when no configured key confirms the manifest, unanswered
// when the server could not be asked or the signed bytes are not a manifest, and offered when
// release 1.11 is offered.
const QString refused = QStringLiteral("Не удалось подтвердить обновление");
const QString refusedText = QStringLiteral("Нет подтверждения, что обновление выпущено Korvela, поэтому ничего "
                                           "не скачано. Попробуйте ещё раз позже.");
const QString unanswered = QStringLiteral("Не удалось спросить сервер обновлений");
const QString offered = QStringLiteral("Есть обновление 1.11");
// The check's cap on the signature file.
constexpr qsizetype signatureLimit = 1024;

// A manifest of release 1.11 whose package `server` serves at "/p".
QByteArray serveRelease(HttpDouble& server)
{
    // The package is 13 bytes, matching the manifest's size field, and its sha256 comes from the
    // same bytes, so the download passes its checks.
    const QByteArray package = "package bytes";
    server.route("GET", "/p", HttpResponse{200, package, "application/octet-stream"});
    // The url points at this double's own /p route; the trailing newline is part of the bytes that
    // get signed.
    const QByteArray manifest = "{\"version\":\"1.11\",\"url\":\"" + server.url(QStringLiteral("/p")).toEncoded()
        + "\",\"size\":13,\"sha256\":\"" + UpdateFixture::sha256(package).toLatin1() + "\"}\n";
    return manifest;
}

bool packageAsked(const HttpDouble& server)
{
    // Any request for the package path counts; refused and unanswered rows must never get this
    // far.
    for (const HttpRequest& request : server.requests)
        if (request.path == "/p")
            return true;
    return false;
}
} // namespace

// Three separate keys: first and second can be configured as release keys, outsider never is.
class SignedManifestTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ReleaseKey> first, second, outsider;

    // Checks, answers the offer (if one comes) with "Скачать", and waits for the end: the
    // offer's package opened, or the one alert without an offer.
    static void checkAndWait(UpdateFixture& f, bool offer)
    {
        // checkUpdate returns before the outcome, so the waits poll the fixture's desktop double:
        // an offer ends when the downloaded package is opened, anything else when the waiting
        // window has closed and an alert is shown.
        f.flow().checkUpdate();
        if (offer)
            QTRY_COMPARE_WITH_TIMEOUT(f.desktop.opened.size(), 1, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!f.waiting.visible() && !f.desktop.alerts.isEmpty(), 10000);
    }

private slots:
    void initTestCase()
    {
        // Made once per test case, so every row signs with the same keys.
        first = std::make_unique<ReleaseKey>();
        second = std::make_unique<ReleaseKey>();
        outsider = std::make_unique<ReleaseKey>();
    }

    void theSignatureDecides_data()
    {
        QTest::addColumn<int>("keys");    // how many release keys the build has
        QTest::addColumn<QString>("signer"); // "first", "second", "outsider"
        // road picks how the manifest or the signature answer is altered below; an empty road
        // leaves both as signed.
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("title");
        QTest::newRow("signed") << 1 << "first" << "" << offered;
        QTest::newRow("two keys, the second signs") << 2 << "second" << "" << offered;
        QTest::newRow("whitespace around the signature") << 1 << "first" << "whitespace" << offered;
        QTest::newRow("padded to the cap") << 1 << "first" << "at cap" << offered;
        QTest::newRow("signed by another key") << 1 << "outsider" << "" << refused;
        QTest::newRow("second key configured, an outsider signs") << 2 << "outsider" << "" << refused;
        QTest::newRow("one byte of the manifest changed after signing") << 1 << "first" << "tampered" << refused;
        QTest::newRow("signature cut to 63 bytes") << 1 << "first" << "63 bytes" << refused;
        QTest::newRow("65-byte signature") << 1 << "first" << "65 bytes" << refused;
        QTest::newRow("signature text truncated") << 1 << "first" << "truncated text" << refused;
        QTest::newRow("no signature file (404)") << 1 << "first" << "missing" << refused;
        QTest::newRow("signature file one byte over the cap") << 1 << "first" << "over cap" << refused;
        QTest::newRow("signature file of megabytes") << 1 << "first" << "megabytes" << refused;
        QTest::newRow("connection lost while the signature is asked") << 1 << "first" << "cut" << unanswered;
        QTest::newRow("signed, but not a manifest") << 1 << "first" << "not a manifest" << unanswered;
    }
    void theSignatureDecides()
    {
        QFETCH(int, keys);
        QFETCH(QString, signer);
        QFETCH(QString, road);
        QFETCH(QString, title);
        UpdateFixture f;
        // The first key is configured in every row; the second is added only for two-key rows.
        f.setup.keys = {first->publicKey()};
        if (keys == 2)
            f.setup.keys << second->publicKey();
        // The signer is matched by name; any other text falls through to outsider.
        const ReleaseKey& key = signer == QLatin1String("first") ? *first : signer == QLatin1String("second") ? *second : *outsider;

        // For "not a manifest" the signed bytes are HTML, so the signature verifies but parsing
        // fails, which must give the unanswered alert, not the refusal.
        QByteArray manifest = road == QLatin1String("not a manifest") ? QByteArray("<html>signed</html>") : serveRelease(f.server);
        QByteArray signature = key.sign(manifest);
        // By default the signature is served unchanged as text with status 200.
        HttpResponse signatureAnswer = HttpResponse::text(200, signature);
        if (road == QLatin1String("whitespace")) {
            // Spaces, tabs and CRLFs around the Base64 text must be ignored.
            signatureAnswer.body = " \t\r\n" + signature.trimmed() + "\r\n\r\n";
        } else if (road == QLatin1String("at cap")) {
            // Newline padding makes the body exactly signatureLimit bytes, the largest size still
            // accepted; "over cap" adds one more byte and must be refused.
            signatureAnswer.body = signature + QByteArray(signatureLimit - signature.size(), '\n');
        } else if (road == QLatin1String("over cap")) {
            signatureAnswer.body = signature + QByteArray(signatureLimit - signature.size() + 1, '\n');
        } else if (road == QLatin1String("megabytes")) {
            // 32 chunks of 128 KiB, 4 MiB in all, carry no signature and far exceed the cap; they
            // must end in the refusal.
            signatureAnswer.chunks = QList<QByteArray>(32, QByteArray(128 * 1024, ' '));
        } else if (road == QLatin1String("tampered")) {
            // The signature was made over the original bytes, so changing the version to 1.12
            // afterwards must fail verification.
            manifest.replace("1.11", "1.12");
        } else if (road == QLatin1String("63 bytes")) {
            // Decoding, dropping one raw byte and re-encoding gives valid Base64 of 63 bytes; the
            // next row appends a zero byte for 65; both differ from the 64 bytes of an Ed25519
            // signature.
            signatureAnswer.body = QByteArray::fromBase64(signature).chopped(1).toBase64();
        } else if (road == QLatin1String("65 bytes")) {
            signatureAnswer.body = (QByteArray::fromBase64(signature) + '\0').toBase64();
        } else if (road == QLatin1String("truncated text")) {
            // Dropping four characters leaves Base64 text too short to be a whole signature.
            signatureAnswer.body = signature.trimmed().chopped(4);
        } else if (road == QLatin1String("cut")) {
            // Only 10 bytes are sent before the connection drops, a transport failure that must
            // give the unanswered alert, not the refusal.
            signatureAnswer.chunks = {signature.left(10)};
            signatureAnswer.cut = true;
        }
        f.server.route("GET", "/server/latest.json", HttpResponse::json(200, manifest));
        // For "missing" no route is set, so the request gets the 404 the row names.
        if (road != QLatin1String("missing"))
            f.server.route("GET", "/server/latest.json.sig", signatureAnswer);

        checkAndWait(f, title == offered);
        // The manifest is asked first and the signature second; value() gives an empty request if
        // fewer were made, so the comparison fails instead of reading out of range.
        QCOMPARE(f.server.requests.value(0).path, QByteArray("/server/latest.json"));
        QCOMPARE(f.server.requests.value(1).path, QByteArray("/server/latest.json.sig"));
        QCOMPARE(f.desktop.alerts.first().title, title);
        if (title == offered) {
            QCOMPARE(f.desktop.alerts.size(), 1);
            // The single download carries the 1.11 name with the .deb extension that the Linux
            // profile gives.
            QCOMPARE(f.downloaded(), QStringList{QStringLiteral("Korvela-Server-1.11.deb")});
            return;
        }
        QCOMPARE(f.desktop.alerts.size(), 1);
        if (title == refused)
            QCOMPARE(f.desktop.alerts.first().text, refusedText);
        // Every failing row ends with one alert, one dismiss button, no package request, no
        // download and nothing opened.
        QCOMPARE(f.desktop.alerts.first().buttons, QStringList{QStringLiteral("Понятно")});
        QVERIFY(!packageAsked(f.server));
        QVERIFY(f.downloaded().isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
    }

    // Over HTTPS, the signature follows the manifest's rules: a redirect within HTTPS is
    // followed, one to plain HTTP is not.
    void overHttps_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("title");
        QTest::newRow("beside the manifest") << "beside" << offered;
        QTest::newRow("redirected within HTTPS") << "https" << offered;
        QTest::newRow("redirected to plain HTTP") << "http" << refused;
    }
    void overHttps()
    {
        QFETCH(QString, road);
        QFETCH(QString, title);
        UpdateFixture f;
        // A second double speaks HTTPS and becomes the update base; f.server stays plain HTTP and
        // serves only as a redirect target.
        HttpDouble secure{HttpDouble::Https{}};
        f.setup.base = secure.url();
        f.setup.keys = {first->publicKey()};
        const QByteArray manifest = serveRelease(secure);
        const HttpResponse signature = HttpResponse::text(200, first->sign(manifest));
        secure.route("GET", "/server/latest.json", HttpResponse::json(200, manifest));
        if (road == QLatin1String("beside")) {
            secure.route("GET", "/server/latest.json.sig", signature);
        } else {
            // For "https" the moved signature lives on the secure double, for "http" on the plain
            // one, which can be reached only through the 302 from the secure server.
            HttpDouble& target = road == QLatin1String("https") ? secure : f.server;
            target.route("GET", "/moved.sig", signature);
            secure.route("GET", "/server/latest.json.sig",
                         HttpResponse{302, {}, "text/plain", {{"Location", target.url(QStringLiteral("/moved.sig")).toEncoded()}}});
        }

        checkAndWait(f, title == offered);
        QCOMPARE(f.desktop.alerts.first().title, title);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.downloaded().size(), title == offered ? 1 : 0);
        // Plain HTTP is never asked.
        QVERIFY(f.server.requests.isEmpty());
    }

    // The build's key setting, read by CMake as a configure reads it.
    void buildSettings_data()
    {
        // release sets KORVELA_RELEASE_BUILD, and keys is passed unchanged as the
        // semicolon-separated KORVELA_UPDATE_KEYS.
        QTest::addColumn<bool>("release");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("outcome"); // the generated key list, or the start of the refusal
        // Sample key text in the accepted form; several rows build malformed variants from it.
        const QString key = QStringLiteral("oI1mh3WYP362a3vZQb7dNcqkRebjeN3MawuQznM8P50=");
        const QString other = QStringLiteral("Vw7nFVr0azL6PkPIsDc34+1ZZ20XzzjYge+ryz4+yJs=");
        const QString noKey = QStringLiteral("A release build (KORVELA_RELEASE_BUILD=ON) needs at least one update key");
        const QString notAKey = QStringLiteral("KORVELA_UPDATE_KEYS: \"%1\" is not the Base64 of a raw 32-byte Ed25519");
        // Each generated list ends with ", }" after its last key; a development build may have no
        // keys.
        QTest::newRow("development build without keys") << false << "" << "std::array<const char*, 0> updateKeys{}";
        QTest::newRow("release build without keys") << true << "" << noKey;
        QTest::newRow("release build, empty entries only") << true << ";;" << noKey;
        QTest::newRow("release build with a key") << true << key << "std::array<const char*, 1> updateKeys{\"" + key + "\", }";
        // Spaces around entries are trimmed and empty entries between semicolons dropped, leaving
        // two keys in their given order.
        QTest::newRow("two keys, spaces and empty entries around")
            << true << " " + key + " ;;" + other + ";" << "std::array<const char*, 2> updateKeys{\"" + key + "\", \"" + other + "\", }";
        // A malformed key is refused even in a development build, and the message quotes the bad
        // text.
        QTest::newRow("a key one character short") << false << key.mid(1) << notAKey.arg(key.mid(1));
        // Only the standard Base64 alphabet is accepted, so the final '-' from the URL-safe
        // alphabet makes it fail.
        QTest::newRow("a key in URL-safe Base64") << true << "oI1mh3WYP362a3vZQb7dNcqkRebjeN3MawuQznM8P50-" << notAKey.arg(QStringLiteral("oI1mh3WYP362a3vZQb7dNcqkRebjeN3MawuQznM8P50-"));
        // Text that tries to close the string literal and add code must be refused at configure
        // time; only the message prefix is checked.
        QTest::newRow("a quote cannot reach the code") << false << "\"};int x[]={\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa="
                                                         << "KORVELA_UPDATE_KEYS:";
    }
    void buildSettings()
    {
        QFETCH(bool, release);
        QFETCH(QString, keys);
        QFETCH(QString, outcome);
        QTemporaryDir build;
        QProcess cmake;
        // A script run writes the generated header below its working folder.
        cmake.setWorkingDirectory(build.path());
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        // cmake -P runs BuildSettings.cmake as a script with the two definitions, without
        // configuring a project.
        cmake.start(QStringLiteral("cmake"), {QStringLiteral("-DKORVELA_RELEASE_BUILD=") + (release ? "ON" : "OFF"),
                                              QStringLiteral("-DKORVELA_UPDATE_KEYS=") + keys, QStringLiteral("-P"),
                                              QStringLiteral(KORVELA_TEST_SUPPORT_DIR "/../../cmake/BuildSettings.cmake")});
        // -1 waits with no timeout.
        QVERIFY(cmake.waitForFinished(-1));
        // simplified() joins the wrapped lines of CMake's message so the expected text is found
        // across line breaks.
        const QString said = QString::fromUtf8(cmake.readAll()).simplified();
        QFile header(QDir(build.path()).filePath(QStringLiteral("generated/BuildSettings.h")));
        if (outcome.startsWith(QLatin1String("std::array"))) {
            QCOMPARE(cmake.exitCode(), 0);
            QVERIFY(header.open(QIODevice::ReadOnly));
            // For accepted rows the declaration must appear verbatim in the generated header.
            QVERIFY2(header.readAll().contains(outcome.toUtf8()), qPrintable(outcome));
            return;
        }
        QVERIFY(cmake.exitCode() != 0);
        QVERIFY2(said.contains(outcome), qPrintable(said));
        // On refusal no header may be left behind.
        QVERIFY(!header.exists());
    }
};

KORVELA_TEST(SignedManifestTest)
#include "tst_signed.moc"
