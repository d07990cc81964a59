#include "HttpDouble.h"

#include "OpenSsl.h"

#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

HttpDouble::HttpDouble(QObject* parent)
    : QObject(parent)
    , listener(new QTcpServer(this))
{
    listen();
}

HttpDouble::HttpDouble(Https, QObject* parent)
    : QObject(parent)
{
    auto* secure = new QSslServer(this);
    secure->setSslConfiguration(loopbackTls());
    listener = secure;
    listen();
}

void HttpDouble::listen()
{
    listener->listen(QHostAddress::LocalHost, 0);
    // Over HTTPS a connection is handed over once its handshake is done.
    connect(listener, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = listener->nextPendingConnection()) {
            ++connections;
            serve(socket);
        }
    });
}

QUrl HttpDouble::url(const QString& path) const
{
    const QString scheme = qobject_cast<QSslServer*>(listener) ? QStringLiteral("https") : QStringLiteral("http");
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port()).arg(path));
}

void HttpDouble::route(const QByteArray& method, const QByteArray& path, const HttpResponse& response)
{
    routes.insert(method + ' ' + path, response);
}

void HttpDouble::dropConnections()
{
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->disconnectFromHost();
}

void HttpDouble::serve(QTcpSocket* socket)
{
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            HttpRequest request;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = request.headers.value("content-length").toLongLong();
            if (buffer->size() < end + 4 + length)
                return;
            request.body = buffer->mid(end + 4, length);
            buffer->remove(0, end + 4 + length);
            requests << request;
            respond(socket, request);
        }
    });
}

void HttpDouble::respond(QTcpSocket* socket, const HttpRequest& request)
{
    HttpResponse response;
    if (handler) {
        response = handler(request);
    } else {
        const QByteArray path = request.path.split('?').value(0);
        response = routes.value(request.method + ' ' + path, HttpResponse{404, "{\"error\":\"not found\"}"});
    }
    if (response.hang)
        return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    const bool streamed = !response.chunks.isEmpty() || response.cut;
    if (streamed)
        head += "Transfer-Encoding: chunked\r\n\r\n";
    else
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
    socket->write(head);
    if (!streamed)
        return;

    // Pieces go out one by one from the event loop, so the client sees them arrive apart.
    // The streamer lives on the socket and goes with it.
    auto* streamer = new QTimer(socket);
    streamer->setInterval(response.chunkDelayMs);
    auto pieces = std::make_shared<QList<QByteArray>>(response.chunks);
    const bool cut = response.cut;
    connect(streamer, &QTimer::timeout, socket, [socket, streamer, pieces, cut] {
        if (pieces->isEmpty()) {
            streamer->stop();
            if (cut)
                socket->abort();
            else
                socket->write("0\r\n\r\n");
            return;
        }
        const QByteArray piece = pieces->takeFirst();
        socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        socket->flush();
    });
    streamer->start();
}
