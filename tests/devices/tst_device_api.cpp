// The device API client against a backend double: what is sent, how answers are read,
// and that every failure returns the neutral result within the limits.
#include "devices/DeviceApi.h"
#include "platform/Background.h"
#include "platform/Http.h"
#include "support/DeviceBackend.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>

#include <ctime>

using namespace std::chrono_literals;

namespace {
// "id|name|seen" per entry, "-" for no time.
QStringList rows(const QList<DeviceEntry>& devices)
{
    QStringList out;
    for (const DeviceEntry& d : devices)
        out << d.id + QLatin1Char('|') + d.name + QLatin1Char('|') + d.seen.value_or(QStringLiteral("-"));
    return out;
}

// The computer's zone is UTC while it lives.
class UtcZone {
public:
    // Records whether TZ was set and its old value before overwriting it, so the destructor can
    // put back exactly what was there; tzset makes the C library reread TZ, without which
    // local-time conversions would keep the previous zone and the expected "01.06.2024 10:00"
    // strings would shift.
    UtcZone()
        : had(qEnvironmentVariableIsSet("TZ"))
        , old(qgetenv("TZ"))
    {
        qputenv("TZ", "UTC");
        tzset();
    }
    ~UtcZone()
    {
        // had separates an unset TZ from one set to an empty value, since qgetenv returns an empty
        // array for both.
        if (had)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool had;
    QByteArray old;
};

// A listener that answers every connection with a line that is not HTTP.
class NotHttp : public QTcpServer {
public:
    NotHttp()
    {
        // Port 0 lets the system pick a free loopback port, which the test reads back through
        // serverPort().
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several queued sockets, so all pending ones
            // are drained in a loop.
            while (QTcpSocket* s = nextPendingConnection()) {
                // Waits for the client's request before replying, discards it, then writes a line
                // that is no HTTP status line and closes, so the client gets bytes it cannot parse
                // rather than a refused connection.
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->readAll();
                    s->write("SSH-2.0-nothing here\r\n");
                    s->disconnectFromHost();
                });
            }
        });
    }
};

const DeviceCallLimits quick{2000ms, 3000ms};
} // namespace

// Each test builds a fresh TestHome and DeviceBackend and then calls the device functions
// directly; the backend double records the requests it receives and answers with whatever response
// a field such as listAnswer holds.
class DeviceApiTest : public QObject {
    Q_OBJECT
private slots:
    // Only a list is a register (an empty one too); anything else is no register at all,
    // which the plain list call turns into an empty one.
    void listReading_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected"); // {"none"}: no register
        // Sentinel row value meaning readDevices returned nothing at all, which an empty register
        // cannot be confused with.
        const QStringList none{"none"};
        QTest::newRow("empty array") << 200 << QByteArray("[]") << QStringList{};
        QTest::newRow("object") << 200 << QByteArray("{\"error\":\"busy\"}") << none;
        QTest::newRow("no body") << 200 << QByteArray() << none;
        QTest::newRow("401 without body") << 401 << QByteArray() << none;
        // A single element that is not an object voids the whole list, unlike the next row where
        // bad objects are dropped one by one.
        QTest::newRow("one element not an object") << 200 << QByteArray("[{\"id\":\"a\",\"name\":\"A\"},3]") << none;
        // Entries with a non-string id or without a name are skipped individually and the rest
        // keep their order, so "b" and "d" survive.
        QTest::newRow("numeric id and missing name skipped")
            << 200
            << QByteArray("[{\"id\":1,\"name\":\"one\"},{\"id\":\"b\",\"name\":\"Бэ\"},{\"id\":\"c\"},{\"id\":\"d\",\"name\":\"D\"}]")
            << QStringList{"b|Бэ|-", "d|D|-"};
        // Status 500 with an array body is still read as a register, so list reading goes by the
        // body. last_seen_at is taken as epoch seconds shown as dd.MM.yyyy HH:mm: 90.5 s is 1 min
        // 30.5 s, shown as 00:01, and 1717236000 is 2024-06-01 00:00 plus 36000 s, giving 10:00.
        // Null, text and 1e300 keep the entry but give no time.
        QTest::newRow("times")
            << 500
            << QByteArray("[{\"id\":\"z\",\"name\":\"zero\",\"last_seen_at\":0},"
                          "{\"id\":\"h\",\"name\":\"half\",\"last_seen_at\":90.5},"
                          "{\"id\":\"n\",\"name\":\"null\",\"last_seen_at\":null},"
                          "{\"id\":\"t\",\"name\":\"text\",\"last_seen_at\":\"2024-05-01T10:00:00Z\"},"
                          "{\"id\":\"r\",\"name\":\"recent\",\"last_seen_at\":1717236000},"
                          "{\"id\":\"x\",\"name\":\"huge\",\"last_seen_at\":1e300}]")
            << QStringList{"z|zero|01.01.1970 00:00", "h|half|01.01.1970 00:01", "n|null|-", "t|text|-",
                           "r|recent|01.06.2024 10:00", "x|huge|-"};
    }
    void listReading()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        // Must exist before the call so that the times are formatted in UTC whatever zone the
        // machine uses.
        UtcZone utc;
        TestHome home;
        DeviceBackend backend(home);
        backend.listAnswer = HttpResponse::json(status, body);
        const std::optional<QList<DeviceEntry>> read = readDevices();
        QCOMPARE(read ? rows(*read) : QStringList{"none"}, expected);
        // listDevices must match readDevices when a register exists and collapse to an empty list
        // otherwise.
        QCOMPARE(rows(listDevices()), read ? expected : QStringList{});
    }

    void listAsksWithThePassword()
    {
        TestHome home;
        // The password reaches the Authorization header verbatim, space included, as the last
        // check shows.
        DeviceBackend backend(home, "s3cret pass");
        // Adding with 0 gives the device a last-seen time; without the second argument it has
        // none, which is why only the first entry has seen set.
        backend.add(QStringLiteral("Mac"), 0);
        backend.add(QStringLiteral("iPhone"));
        const QList<DeviceEntry> devices = listDevices();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].name, QStringLiteral("Mac"));
        QVERIFY(devices[0].seen);
        QCOMPARE(devices[1].name, QStringLiteral("iPhone"));
        QVERIFY(!devices[1].seen);
        // value(0) yields a default request when nothing was recorded, so a missing request fails
        // the comparisons instead of crashing.
        const HttpRequest request = backend.deviceRequests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/api/devices"));
        QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer s3cret pass"));
    }

    void issueReading_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("created") << 201 << QByteArray("{\"id\":\"1\",\"token\":\"key-1\"}") << QStringLiteral("key-1");
        // The token is read whatever the status, so even a 400 that carries a string token yields
        // a key.
        QTest::newRow("400 with a token") << 400 << QByteArray("{\"token\":\"key-400\"}") << QStringLiteral("key-400");
        QTest::newRow("numeric token") << 201 << QByteArray("{\"token\":17}") << QString();
        QTest::newRow("array") << 201 << QByteArray("[{\"token\":\"k\"}]") << QString();
        QTest::newRow("no body") << 201 << QByteArray() << QString();
        QTest::newRow("not JSON") << 200 << QByteArray("token: k") << QString();
    }
    void issueReading()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        TestHome home;
        DeviceBackend backend(home);
        backend.issueAnswer = HttpResponse::json(status, body);
        const std::optional<QString> key = issueAccessKey(QStringLiteral("Mac"));
        QCOMPARE(key.value_or(QString()), expected);
        // Empty expected stands for nullopt; no row expects a present but empty key.
        QCOMPARE(key.has_value(), !expected.isEmpty());
    }

    void issueSendsTheNameAlone()
    {
        TestHome home;
        DeviceBackend backend(home);
        // With a default backend the first issued key is "token-1", and the password is
        // "device-test-password".
        QCOMPARE(issueAccessKey(QStringLiteral("iPhone \"Маши\"/2")), std::optional<QString>(QStringLiteral("token-1")));
        const HttpRequest request = backend.deviceRequests().value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/api/devices"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer device-test-password"));
        // The body is a JSON object holding only the name: quotes are escaped, while the slash and
        // Cyrillic stay as raw UTF-8.
        QCOMPARE(request.body, QStringLiteral("{\"name\":\"iPhone \\\"Маши\\\"/2\"}").toUtf8());
        QCOMPARE(backend.devices.value(0).name, QStringLiteral("iPhone \"Маши\"/2"));
    }

    void revokeStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("expected");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("204") << 204 << true;
        // Only 2xx statuses count as a revoke; 404 and 500 both report failure.
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
    }
    void revokeStatus()
    {
        QFETCH(int, status);
        QFETCH(bool, expected);
        TestHome home;
        DeviceBackend backend(home);
        backend.revokeAnswer = HttpResponse{status, {}, {}};
        QCOMPARE(revokeDevice(QStringLiteral("dev-1")), expected);
    }

    void revokeAnswerNotHttp()
    {
        TestHome home;
        DeviceBackend backend(home);
        NotHttp other;
        // Points the server URL at the NotHttp listener, so the request leaves the backend double
        // entirely.
        home.update([&](Locations& l) { l.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(other.serverPort())); });
        // The quick limits bound the call, so a reply that is not HTTP ends as a plain failure.
        QVERIFY(!revokeDevice(QStringLiteral("dev-1"), quick));
    }

    void revokeEncodesOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("path");
        // The id is percent-encoded as UTF-8, so Ж becomes %D0%96.
        QTest::newRow("space and Cyrillic") << QStringLiteral("my Ж") << QByteArray("/api/devices/my%20%D0%96");
        // Characters that would end or split a path segment ("/", "?", "#") and the escape
        // character "%" itself are all encoded, keeping the id one segment.
        QTest::newRow("slash, query, fragment, percent")
            << QStringLiteral("a/b?c#d%") << QByteArray("/api/devices/a%2Fb%3Fc%23d%25");
        // Dots are left alone unless the id is exactly "." or "..", which the next test refuses.
        QTest::newRow("dots inside") << QStringLiteral("a..b") << QByteArray("/api/devices/a..b");
    }
    void revokeEncodesOneSegment()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, path);
        TestHome home;
        DeviceBackend backend(home);
        // Seeds an entry with this id so that the backend's DELETE finds it and removes it, which
        // the last check confirms.
        backend.devices.append({id, QStringLiteral("x"), QStringLiteral("t"), {}});
        QVERIFY(revokeDevice(id));
        QCOMPARE(backend.deviceRequests().value(0).method, QByteArray("DELETE"));
        QCOMPARE(backend.deviceRequests().value(0).path, path);
        QVERIFY(backend.devices.isEmpty());
    }

    // Ids that cannot be one path segment would name the register or its parent.
    void revokeRefusesIdsThatAreNoSegment()
    {
        TestHome home;
        DeviceBackend backend(home);
        for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")})
            QVERIFY(!revokeDevice(id));
        // All three ids are refused before any request is sent.
        QVERIFY(backend.deviceRequests().isEmpty());
    }

    void clearReading_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected"); // -1: none
        // A 2xx status gives the count when the body holds an integer "devices"; otherwise it
        // gives 0, as the rows for text, fraction, no body and non-JSON show. Other statuses give
        // no result.
        QTest::newRow("3 removed") << 200 << QByteArray("{\"devices\":3}") << 3;
        QTest::newRow("204 without body") << 204 << QByteArray() << 0;
        QTest::newRow("count as text") << 200 << QByteArray("{\"devices\":\"3\"}") << 0;
        QTest::newRow("fraction") << 200 << QByteArray("{\"devices\":2.5}") << 0;
        QTest::newRow("not JSON") << 202 << QByteArray("done") << 0;
        QTest::newRow("500") << 500 << QByteArray("{\"devices\":3}") << -1;
        QTest::newRow("401") << 401 << QByteArray() << -1;
    }
    void clearReading()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        TestHome home;
        DeviceBackend backend(home);
        // A content type is set only when there is a body, so the 204 row sends none.
        backend.clearAnswer = HttpResponse{status, body, body.isEmpty() ? QByteArray() : QByteArray("application/json")};
        const std::optional<int> removed = clearDevices();
        QCOMPARE(removed.value_or(-1), expected);
        QCOMPARE(backend.deviceRequests().value(0).path, QByteArray("/api/devices"));
        QCOMPARE(backend.deviceRequests().value(0).method, QByteArray("DELETE"));
    }

    // An answer far larger than a sound backend sends is cut off while it arrives and
    // counts as no answer, whatever it holds.
    void oversizedAnswers_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");
        // A list of the most entries that fit in a megabyte, and one entry more.
        const QByteArray entry = "{\"id\":\"d\",\"name\":\"Телефон\"},";
        const QByteArray last = "{\"id\":\"e\",\"name\":\"x\"}]";
        // The 1 stands for "[". With 35-byte entries (the Cyrillic name is 14 UTF-8 bytes) and a
        // 22-byte last entry, fits = (1048576 - 1 - 22) / 35 = 29958, giving 1048553 bytes in all;
        // one entry more gives 1048588, past a megabyte.
        const qsizetype fits = (1024 * 1024 - 1 - last.size()) / entry.size();
        const QByteArray padding(64 * 1024, ' ');
        QTest::newRow("list past a megabyte") << "list" << "[" + entry.repeated(fits + 1) + last << "no register";
        // fits repeated entries plus the closing one make fits + 1 devices.
        QTest::newRow("list of a megabyte") << "list" << "[" + entry.repeated(fits) + last
                                            << QStringLiteral("%1 devices").arg(fits + 1);
        // 13 bytes of JSON plus 65536 spaces passes 64 KiB, while the next row's 60013 bytes stays
        // under it.
        QTest::newRow("issued key padded past 64 KiB") << "issue" << "{\"token\":\"k\"}" + padding << "none";
        QTest::newRow("issued key under it") << "issue" << "{\"token\":\"k\"}" + padding.first(60000) << "k";
        // A revoke or clear is decided by its status: the backend did it, however long it
        // goes on about it; a count past the limit is not read.
        QTest::newRow("revoke confirmed past 64 KiB") << "revoke" << "{}" + padding << "yes";
        QTest::newRow("revoke confirmed under it") << "revoke" << "{}" + padding.first(60000) << "yes";
        // Past the limit the status alone decides the result, so the clear succeeds but reports 0
        // instead of the 2 in the body.
        QTest::newRow("clear count past 64 KiB") << "clear" << "{\"devices\":2}" + padding << "0";
        QTest::newRow("clear count under it") << "clear" << "{\"devices\":2}" + padding.first(60000) << "2";
    }
    void oversizedAnswers()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        TestHome home;
        DeviceBackend backend(home);
        // Every row answers with status 200 and a JSON body; only the size varies.
        const HttpResponse answer = HttpResponse::json(200, body);
        QString got;
        if (call == "list") {
            backend.listAnswer = answer;
            const std::optional<QList<DeviceEntry>> read = readDevices();
            got = read ? QStringLiteral("%1 devices").arg(read->size()) : QStringLiteral("no register");
        } else if (call == "issue") {
            backend.issueAnswer = answer;
            got = issueAccessKey(QStringLiteral("iPhone")).value_or(QStringLiteral("none"));
        } else if (call == "revoke") {
            backend.revokeAnswer = answer;
            got = revokeDevice(QStringLiteral("dev-1")) ? QStringLiteral("yes") : QStringLiteral("no");
        } else {
            backend.clearAnswer = answer;
            const std::optional<int> removed = clearDevices();
            got = removed ? QString::number(*removed) : QStringLiteral("none");
        }
        QCOMPARE(got, result);
    }

    // The dialogs run the calls on pool threads; the app's one HTTP client still belongs
    // to the main thread, whose downloads use it, whichever call came first.
    void callsOffTheMainThreadLeaveTheSharedClientThere()
    {
        TestHome home;
        DeviceBackend backend(home);
        backend.add(QStringLiteral("Mac"));
        QObject receiver;
        qsizetype found = -1;
        // Whether or not an earlier test made the client: a pool thread that used it says so.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("different thread")));
        // listDevices runs on a pool thread and its result is handed back for receiver, whose
        // thread is the main one.
        inBackground<QList<DeviceEntry>>(&receiver, [] { return listDevices(); },
                                         [&](QList<DeviceEntry> devices) { found = devices.size(); });
        // QTRY_COMPARE spins the event loop until the result has been delivered back.
        QTRY_COMPARE(found, 1);
        QCOMPARE(sharedHttp().thread(), QCoreApplication::instance()->thread());
    }

    void withoutPasswordNothingIsAsked()
    {
        TestHome home;
        DeviceBackend backend(home);
        // Removing the secrets file leaves no password, so every call fails locally and the
        // backend records no request.
        QFile::remove(home.locations().secretsFile);
        backend.add(QStringLiteral("Mac"));
        QVERIFY(!readDevices());
        QVERIFY(listDevices().isEmpty());
        QVERIFY(!issueAccessKey(QStringLiteral("iPad")));
        QVERIFY(!revokeDevice(QStringLiteral("dev-1")));
        QVERIFY(!clearDevices());
        QVERIFY(backend.deviceRequests().isEmpty());
    }

    // Connection refused ends each call at once, long before the 10-second wait.
    void stoppedBackendAnswersAtOnce()
    {
        TestHome home;
        DeviceBackend backend(home);
        // With the backend stopped, connections are refused, which the test expects to fail fast
        // under the default limits.
        backend.stop();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!readDevices());
        QVERIFY(!issueAccessKey(QStringLiteral("iPad")));
        QVERIFY(!revokeDevice(QStringLiteral("dev-1")));
        QVERIFY(!clearDevices());
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // The request limit counts from the start, also while bytes keep trickling in; the
    // wait limit ends the call even when the request limit is longer.
    void limits_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::addColumn<int>("requestMs");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("silent, request limit first") << false << 300 << 5000;
        QTest::newRow("trickling, request limit first") << true << 600 << 5000;
        QTest::newRow("silent, wait limit first") << false << 5000 << 300;
    }
    void limits()
    {
        QFETCH(bool, trickle);
        QFETCH(int, requestMs);
        QFETCH(int, waitMs);
        TestHome home;
        DeviceBackend backend(home);
        HttpResponse slow;
        if (trickle) {
            // Valid JSON in the end, but only after 3 seconds.
            slow.chunks = {"["};
            for (int i = 0; i < 29; ++i)
                slow.chunks << " ";
            slow.chunks << "{\"id\":\"a\",\"name\":\"A\"}]";
            slow.chunkDelayMs = 100;
        } else {
            // A hanging answer sends nothing at all, not even a status.
            slow.hang = true;
        }
        // All four calls meet the same slow answer in the same row.
        backend.listAnswer = backend.issueAnswer = backend.revokeAnswer = backend.clearAnswer = slow;
        const DeviceCallLimits limits{std::chrono::milliseconds(requestMs), std::chrono::milliseconds(waitMs)};
        // 1.5 s of slack over the shorter limit, since either limit alone must end the call.
        const int bound = std::min(requestMs, waitMs) + 1500;

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!readDevices(limits));
        QVERIFY(clock.elapsed() < bound);
        clock.restart();
        QVERIFY(!issueAccessKey(QStringLiteral("Mac"), limits));
        QVERIFY(clock.elapsed() < bound);
        // A 2xx status that came before the limit is the backend's word, however
        // slowly its body follows.
        const bool saidOk = trickle && requestMs < waitMs;
        clock.restart();
        QCOMPARE(revokeDevice(QStringLiteral("dev-1"), limits), saidOk);
        QVERIFY(clock.elapsed() < bound);
        clock.restart();
        QCOMPARE(clearDevices(limits), saidOk ? std::optional<int>(0) : std::nullopt);
        QVERIFY(clock.elapsed() < bound);
        // Answers that come after the caller gave up land nowhere harmful.
        QTest::qWait(trickle ? 200 : 400);
    }
};

KORVELA_TEST(DeviceApiTest)
#include "tst_device_api.moc"
