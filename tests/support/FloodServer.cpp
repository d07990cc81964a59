#include "FloodServer.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

FloodServer::FloodServer(Body given)
    : body(std::move(given))
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

FloodServer::~FloodServer()
{
    stopping = true;
    // Wakes a blocked accept and a blocked send alike.
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    if (const int connection = current.load(); connection >= 0)
        ::shutdown(connection, SHUT_RDWR);
    if (thread.joinable())
        thread.join();
    if (listener >= 0)
        ::close(listener);
}

QUrl FloodServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
}

void FloodServer::serve()
{
    while (!stopping) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        current = connection;
        if (!stopping)
            answer(connection);
        current = -1;
        ::close(connection);
    }
}

void FloodServer::answer(int connection)
{
    // The request's head and body are read and not looked at.
    QByteArray request;
    char buffer[4096];
    qsizetype headEnd = -1;
    while (headEnd < 0) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, n);
        headEnd = request.indexOf("\r\n\r\n");
    }
    qint64 bodyLeft = 0;
    for (const QByteArray& line : request.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            bodyLeft = line.mid(15).trimmed().toLongLong();
    }
    bodyLeft -= request.size() - (headEnd + 4);
    while (bodyLeft > 0) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        bodyLeft -= n;
    }
    ++answers;

    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + body.contentType
        + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Whole repetitions in pieces of about 64 KiB.
    const qint64 perPiece = std::max<qint64>(1, 65536 / std::max<qsizetype>(1, body.repeated.size()));
    const QByteArray piece = body.repeated.repeated(perPiece);
    const auto chunk = [](const QByteArray& bytes) {
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    };
    if (!send(connection, head) || (!body.opening.isEmpty() && !send(connection, chunk(body.opening))))
        return;
    bytesSent += body.opening.size();
    const QByteArray whole = chunk(piece);
    for (qint64 left = body.repeats; (body.repeats < 0 || left > 0) && !body.repeated.isEmpty(); left -= perPiece) {
        const bool full = body.repeats < 0 || left >= perPiece;
        const QByteArray& out = full ? whole : chunk(body.repeated.repeated(left));
        if (!send(connection, out))
            return;
        bytesSent += full ? piece.size() : body.repeated.size() * left;
        if (stopping)
            return;
    }
    if (!body.closing.isEmpty() && !send(connection, chunk(body.closing)))
        return;
    bytesSent += body.closing.size();
    send(connection, "0\r\n\r\n");
}

bool FloodServer::send(int connection, const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::send(connection, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            readerLeft = true;
            return false;
        }
        at += n;
    }
    return true;
}
