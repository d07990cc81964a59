/*
 * Checks fetchStatus against local servers. One is an HttpDouble with routed answers that counts
 * requests and connections; the other is a bare QTcpServer for answers that are not HTTP. The
 * probe helper turns the callback into a blocking call by waiting up to ten seconds for it, and
 * gives nullopt if it never comes, so a missing callback fails differently from a 0 status. Each
 * case runs probes one after another or at once, then checks the status, the request the server
 * saw and how many connections it took.
 */
#include "platform/Http.h"
#include "support/HttpDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <optional>

// Lets HttpResponse travel as a data column of the test table.
Q_DECLARE_METATYPE(HttpResponse)

// fetchStatus: the status as the server said it, 0 without an HTTP answer, and a
// connection kept between probes only when the server keeps it.
class HttpTest : public QObject {
    Q_OBJECT

    static std::optional<int> probe(const QUrl& url, int timeoutMs = 2000)
    {
        // Passed to fetchStatus as the callback's context; it lives until the wait below ends.
        QObject context;
        std::optional<int> status;
        // The callback only records the status; qWaitFor processes events while it polls for it.
        fetchStatus(url, timeoutMs, &context, [&](int s) { status = s; });
        if (!QTest::qWaitFor([&] { return status.has_value(); }, 10000))
            return std::nullopt;
        return status;
    }

private slots:
    void statusAndKeptConnection_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("connections");  // after two probes in a row
        HttpResponse plain{200, "{\"status\":\"ok\"}"};
        HttpResponse closing = plain;
        closing.headers << qMakePair(QByteArray("Connection"), QByteArray("close"));
        HttpResponse chunked{200, {}};
        chunked.chunks = {"{\"models\":", "[]}"};
        HttpResponse moved{302, {}};
        moved.headers << qMakePair(QByteArray("Location"), QByteArray("/elsewhere"));
        HttpResponse hung = plain;
        hung.hang = true;
        // One connection after two probes means the second probe reused the first one's
        // connection; two means a new connection was opened.
        QTest::newRow("200, kept") << plain << 200 << 1;
        QTest::newRow("204 without body, kept") << HttpResponse{204, {}} << 204 << 1;
        QTest::newRow("redirect not followed") << moved << 302 << 1;
        QTest::newRow("500") << HttpResponse{500, "oops"} << 500 << 1;
        QTest::newRow("server closes") << closing << 200 << 2;
        // A chunked answer still yields its status, but the row expects its connection not to be
        // reused.
        QTest::newRow("chunked body") << chunked << 200 << 2;
        // The hung answer never completes within the 300 ms limit, so both probes report 0 and the
        // second goes out on a new connection.
        QTest::newRow("no answer in time") << hung << 0 << 2;
    }
    void statusAndKeptConnection()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(int, status);
        QFETCH(int, connections);
        HttpDouble server;
        server.route("GET", "/health", answer);
        // Gives the redirect a target that would answer 200, so following it would show up as a
        // 200 status and a third request.
        server.route("GET", "/elsewhere", HttpResponse{200, "{}"});
        for (int i = 0; i < 2; ++i)
            QCOMPARE(probe(server.url(QStringLiteral("/health?x=1")), 300), std::optional<int>(status));
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(server.requests.value(1).path, QByteArray("/health?x=1"));
        // The Host header carries the loopback address and the double's actual port.
        QCOMPARE(server.requests.value(1).headers.value("host"), QByteArray("127.0.0.1:") + QByteArray::number(server.port()));
        QCOMPARE(server.connections, connections);
    }

    // A kept connection the server has just closed: the probe asks again on a new one.
    void keptConnectionClosedByServer()
    {
        HttpDouble server;
        server.route("GET", "/health", HttpResponse{200, "{}"});
        QCOMPARE(probe(server.url(QStringLiteral("/health"))), std::optional<int>(200));
        // Closes the kept connection from the server side before the second probe.
        server.dropConnections();
        QCOMPARE(probe(server.url(QStringLiteral("/health"))), std::optional<int>(200));
        QCOMPARE(server.connections, 2);
    }

    // Probes are not serialised: two at once each get their own answer.
    void probesAtOnce()
    {
        HttpDouble server;
        server.route("GET", "/health", HttpResponse{200, "{}"});
        QObject context;
        QList<int> statuses;
        for (int i = 0; i < 2; ++i)
            fetchStatus(server.url(QStringLiteral("/health")), 2000, &context, [&](int s) { statuses << s; });
        // Both probes start before either is answered; since the two values are equal, the order
        // of the callbacks does not matter.
        QTRY_COMPARE(statuses, (QList<int>{200, 200}));
    }

    void noHttpAnswer_data()
    {
        QTest::addColumn<QByteArray>("reply");  // empty: nothing listens
        QTest::newRow("refused") << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n");
        // "-" is a marker for closing after reading the request without writing anything back.
        QTest::newRow("closed without a word") << QByteArray("-");
    }
    void noHttpAnswer()
    {
        QFETCH(QByteArray, reply);
        if (reply.isEmpty()) {
            // With nothing listening on the port the connection is refused, and the probe reports
            // 0.
            QCOMPARE(probe(QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort()))), std::optional<int>(0));
            return;
        }
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        connect(&listener, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* socket = listener.nextPendingConnection();
            // Reads the request, writes the canned reply unless it is the marker, then closes.
            connect(socket, &QTcpSocket::readyRead, socket, [socket, reply] {
                socket->readAll();
                if (reply != "-")
                    socket->write(reply);
                socket->disconnectFromHost();
            });
        });
        QCOMPARE(probe(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(listener.serverPort()))), std::optional<int>(0));
    }

    // The answer may open a modal alert, whose event loop outlasts the probe's own limit:
    // the probe has ended by then and nothing of it runs inside that loop.
    void answerOutlastsTheLimit()
    {
        QObject context;
        std::optional<int> status;
        bool alertClosed = false;
        // A 50 ms limit against a port with nothing on it; the callback then runs its own event
        // loop for 300 ms, six times the limit.
        fetchStatus(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(freePort())), 50, &context, [&](int s) {
            status = s;
            QEventLoop alert;
            QTimer::singleShot(300, &alert, &QEventLoop::quit);
            alert.exec();
            alertClosed = true;
        });
        QTRY_VERIFY(alertClosed);
        QCOMPARE(status, std::optional<int>(0));
        // Keeps the event loop running a while after the callback has returned, so anything of the
        // probe still queued runs before context and the locals are destroyed.
        QTest::qWait(100);
    }
};

KORVELA_TEST(HttpTest)
#include "tst_http.moc"
