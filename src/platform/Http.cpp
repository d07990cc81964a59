#include "platform/Http.h"

#include <QCoreApplication>
#include <QMultiHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

QNetworkAccessManager& sharedHttp()
{
    static QNetworkAccessManager* manager = [] {
        auto* m = new QNetworkAccessManager(QCoreApplication::instance());
        m->setAutoDeleteReplies(true);
        return m;
    }();
    return *manager;
}

QNetworkRequest makeRequest(const QUrl& url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

namespace {
// The status probes run every few seconds for the life of the process, so they go
// straight over a socket on the calling thread: no HTTP client thread to wake, a status
// line read in one piece, and the connection kept for the next probe when the server
// allows it. Only the status is looked at; the body is read past and dropped.

// Open connections left by earlier probes, per "host:port".
class KeptConnections : public QObject {
public:
    using QObject::QObject;

    static KeptConnections& instance()
    {
        static auto* kept = new KeptConnections(QCoreApplication::instance());
        return *kept;
    }

    QTcpSocket* take(const QString& key)
    {
        QTcpSocket* socket = idle.take(key);
        if (socket)
            QObject::disconnect(socket, nullptr, this, nullptr);
        return socket;
    }

    void keep(const QString& key, QTcpSocket* socket)
    {
        // One spare per server is enough for probes every few seconds.
        if (idle.contains(key)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        socket->setParent(this);
        idle.insert(key, socket);
        // The server may close it, or say something unasked: then it is no use any more.
        auto drop = [this, key, socket] {
            if (idle.value(key) == socket)
                idle.remove(key);
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
        };
        connect(socket, &QTcpSocket::disconnected, this, drop);
        connect(socket, &QTcpSocket::errorOccurred, this, drop);
        connect(socket, &QTcpSocket::readyRead, this, drop);
    }

private:
    QHash<QString, QTcpSocket*> idle;
};

class StatusProbe : public QObject {
public:
    StatusProbe(const QUrl& url, int timeoutMs, QObject* context, std::function<void(int)> done)
        : key(QStringLiteral("%1:%2").arg(url.host()).arg(url.port(80)))
        , url(url)
        , context(context)
        , done(std::move(done))
    {
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (url.hasQuery())
            target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        request = "GET " + target + " HTTP/1.1\r\nHost: "
            + url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toLatin1() + "\r\nAccept: */*\r\n\r\n";
        // A timer of the probe's own, so it goes with the probe instead of waking the
        // loop later for nothing.
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, this, [this] { end(0); });
        limit.start(timeoutMs);
    }

    void start()
    {
        socket = KeptConnections::instance().take(key);
        reused = socket != nullptr;
        if (socket) {
            socket->setParent(this);
            listen();
            socket->write(request);
            return;
        }
        socket = new QTcpSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy);
        listen();
        connect(socket, &QTcpSocket::connected, this, [this] { socket->write(request); });
        socket->connectToHost(url.host(), quint16(url.port(80)));
    }

private:
    void listen()
    {
        connect(socket, &QTcpSocket::readyRead, this, &StatusProbe::read);
        connect(socket, &QTcpSocket::disconnected, this, &StatusProbe::closed);
        connect(socket, &QTcpSocket::errorOccurred, this, &StatusProbe::closed);
    }

    void closed()
    {
        if (status < 0 && reused && received.isEmpty()) {
            // The kept connection was closed by the server meanwhile: once more afresh.
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
            start();
            return;
        }
        end(status < 0 ? 0 : status);
    }

    void read()
    {
        received += socket->readAll();
        if (status < 0) {
            const qsizetype headEnd = received.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (received.size() > 64 * 1024)
                    end(0);
                return;
            }
            if (!parseHead(received.left(headEnd))) {
                end(0);
                return;
            }
            received.remove(0, headEnd + 4);
            report();
        }
        // Read past the body, so the connection can serve the next probe.
        if (bodyLeft < 0 || received.size() > bodyLeft) {
            end(status);
            return;
        }
        bodyLeft -= received.size();
        received.clear();
        if (bodyLeft == 0) {
            QObject::disconnect(socket, nullptr, this, nullptr);
            KeptConnections::instance().keep(key, socket);
            socket = nullptr;
            end(status);
        }
    }

    // The status line and what decides whether the connection can stay open.
    bool parseHead(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() < 2 || !first[0].startsWith("HTTP/1.") || first[1].size() != 3)
            return false;
        bool ok = false;
        const int code = first[1].toInt(&ok);
        if (!ok || code < 100)
            return false;
        bool keepAlive = first[0] == "HTTP/1.1";
        qsizetype length = -1;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (name == "content-length")
                length = value.toLongLong(&ok) >= 0 && ok ? value.toLongLong() : -1;
            else if (name == "connection")
                keepAlive = value.contains("keep-alive") || (keepAlive && !value.contains("close"));
            else if (name == "transfer-encoding")
                keepAlive = false;  // not worth decoding just to drop it
        }
        if (code == 204 || code == 304)
            length = 0;
        bodyLeft = keepAlive ? length : -1;
        status = code;
        return true;
    }

    void report()
    {
        if (reported)
            return;
        reported = true;
        // Handed over as an event of its own: an answer may open a modal alert, whose
        // event loop must not find this probe half-way through ending.
        if (context && done)
            QMetaObject::invokeMethod(
                context, [done = std::move(done), result = status < 0 ? 0 : status] { done(result); },
                Qt::QueuedConnection);
    }

    void end(int result)
    {
        if (status < 0)
            status = result;
        report();
        limit.stop();
        if (socket) {
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->abort();
        }
        deleteLater();
    }

    const QString key;
    const QUrl url;
    QByteArray request;
    QPointer<QObject> context;
    std::function<void(int)> done;
    QTimer limit;
    QTcpSocket* socket = nullptr;
    bool reused = false;
    QByteArray received;
    int status = -1;
    qsizetype bodyLeft = -1;
    bool reported = false;
};
} // namespace

void fetchStatus(const QUrl& url, int timeoutMs, QObject* context, std::function<void(int)> done)
{
    if (url.scheme() == QLatin1String("http") && !url.host().isEmpty()) {
        auto* probe = new StatusProbe(url, timeoutMs, context, std::move(done));
        // Kept with the connections, so a probe still under way when the application
        // ends goes with it instead of outliving everything it reports to.
        QObject& owner = KeptConnections::instance();
        if (owner.thread() == QThread::currentThread())
            probe->setParent(&owner);
        probe->start();
        return;
    }
    QNetworkReply* reply = sharedHttp().get(makeRequest(url, timeoutMs));
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
        done(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    });
}

void limitReadBuffer(QNetworkReply* reply, qint64 size)
{
    reply->setReadBufferSize(size);
    // Queued behind the start of the request, which the reply queued as it was made.
    QMetaObject::invokeMethod(reply, [reply, size] { reply->setReadBufferSize(size); }, Qt::QueuedConnection);
}

void readBounded(QNetworkReply* reply, qint64 limit, QObject* context,
                 std::function<void(QNetworkReply* reply, const std::optional<QByteArray>& body)> done)
{
    limitReadBuffer(reply, 64 * 1024);
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    const auto take = [reply, body, tooLarge, limit] {
        if (*tooLarge)
            return;
        *body += reply->readAll();
        if (body->size() > limit) {
            *tooLarge = true;
            body->clear();
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, body, tooLarge, take, done = std::move(done)] {
        if (reply->isOpen())
            take();
        done(reply, *tooLarge ? std::nullopt : std::optional<QByteArray>(*body));
    });
}
