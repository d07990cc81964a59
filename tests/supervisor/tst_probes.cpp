/*
 * Exercises the small probes of the supervisor, each against a throwaway home from TestHome:
 * loginToken reading the token line from secrets.env, Server::checkHealth against an HttpDouble
 * standing in for the backend, and ::ollamaAlive against a double or against a port with no
 * listener. The HTTP probe tests first point Locations at the double through home.update, then
 * start the probe and wait on its callback with QTRY, since the probes report later from the event
 * loop. The last test checks that a probe whose context object has been deleted never calls back.
 */
#include "support/HttpDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "supervisor/Probes.h"
#include "supervisor/Server.h"

#include <QTest>

class ProbesTest : public QObject {
    Q_OBJECT
private slots:
    // The rows pin the parsing rules: only a line that begins exactly with the upper-case key
    // counts, the first such line wins, spaces and tabs around the value are trimmed, a blank
    // value still counts as present, and a value that is not valid UTF-8 gives no token at all.
    void loginToken_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << QByteArray("A=1\nAPP_AUTH_TOKEN=s3cret\n") << true << "s3cret";
        QTest::newRow("spaces and tabs trimmed") << QByteArray("APP_AUTH_TOKEN= \ts3cret \t\n") << true << "s3cret";
        QTest::newRow("spaces only: empty, present") << QByteArray("APP_AUTH_TOKEN=   \n") << true << "";
        QTest::newRow("indented line") << QByteArray("  APP_AUTH_TOKEN=s3cret\n") << false << "";
        QTest::newRow("first of two wins") << QByteArray("APP_AUTH_TOKEN=one\nAPP_AUTH_TOKEN=two\n") << true << "one";
        QTest::newRow("other case") << QByteArray("app_auth_token=s3cret\n") << false << "";
        QTest::newRow("empty lines skipped, no newline at end") << QByteArray("\n\nAPP_AUTH_TOKEN=x") << true << "x";
        QTest::newRow("not UTF-8") << QByteArray("APP_AUTH_TOKEN=\xff\xfe\n") << false << "";
        QTest::newRow("no such line") << QByteArray("OTHER=1\n") << false << "";
    }
    void loginToken()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, present);
        QFETCH(QString, password);
        TestHome home;
        home.writeData(QStringLiteral("secrets.env"), file);
        const std::optional<QString> token = ::loginToken();
        QCOMPARE(token.has_value(), present);
        if (present)
            QCOMPARE(*token, password);
    }
    // Without a secrets file there is no token, not an empty one.
    void loginTokenWithoutFile()
    {
        TestHome home;
        QVERIFY(!::loginToken());
    }

    // Only status 200 counts as healthy; the 302 row routes its target to a 200, so its expected
    // false also shows that following the redirect does not turn the probe healthy.
    void health_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<bool>("healthy");
        QTest::newRow("200") << 200 << false << true;
        QTest::newRow("204") << 204 << false << false;
        QTest::newRow("302") << 302 << false << false;
        QTest::newRow("500") << 500 << false << false;
        QTest::newRow("hung") << 200 << true << false;
    }
    void health()
    {
        QFETCH(int, status);
        QFETCH(bool, hang);
        QFETCH(bool, healthy);
        TestHome home;
        HttpDouble backend;
        HttpResponse answer{status, "{}"};
        answer.hang = hang;
        if (status == 302)
            answer.headers << qMakePair(QByteArray("Location"), QByteArray("/elsewhere"));
        backend.route("GET", "/health", answer);
        backend.route("GET", "/elsewhere", HttpResponse{200, "{}"});
        home.update([&](Locations& l) {
            l.serverPort = backend.port();
            l.serverURL = backend.url();
        });
        Server server;
        std::optional<bool> result;
        // The callback may run later from the event loop, so the result is held in an optional and
        // polled until it is set.
        server.checkHealth([&](bool ok) { result = ok; });
        // A hung backend: the probe gives up by itself (its own limit is tested with the
        // status probe).
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QCOMPARE(*result, healthy);
        QCOMPARE(server.healthy(), healthy);
        QCOMPARE(backend.requests.value(0).path, QByteArray("/health"));
    }

    void ollamaAlive()
    {
        TestHome home;
        HttpDouble ollama;
        ollama.route("GET", "/api/tags", HttpResponse{200, "{\"models\":[]}"});
        home.update([&](Locations& l) { l.ollamaURL = ollama.url(QStringLiteral("/api/tags")); });
        std::optional<bool> alive;
        ::ollamaAlive(this, [&](bool ok) { alive = ok; });
        QTRY_VERIFY(alive.has_value());
        QVERIFY(*alive);

        // Nothing listening: false, promptly.
        home.update([&](Locations& l) { l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort())); });
        alive.reset();
        ::ollamaAlive(this, [&](bool ok) { alive = ok; });
        // The 3000 ms limit is what this test means by promptly when nothing listens on the port.
        QTRY_VERIFY_WITH_TIMEOUT(alive.has_value(), 3000);
        QVERIFY(!*alive);
    }

    // The callback captures a local by reference. The request still reaches the double, and the
    // 200 ms wait gives its reply time to arrive, so only the deleted context can keep the
    // callback from running.
    void noReportOnceTheCallerIsGone()
    {
        TestHome home;
        HttpDouble ollama;
        ollama.route("GET", "/api/tags", HttpResponse{200, "{}"});
        home.update([&](Locations& l) { l.ollamaURL = ollama.url(QStringLiteral("/api/tags")); });
        bool called = false;
        auto* caller = new QObject;
        ::ollamaAlive(caller, [&](bool) { called = true; });
        delete caller;
        QTRY_COMPARE(ollama.requests.size(), 1);
        QTest::qWait(200);
        QVERIFY(!called);
    }
};

KORVELA_TEST(ProbesTest)
#include "tst_probes.moc"
