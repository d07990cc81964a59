#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <functional>

struct HttpRequest {
    QByteArray method;
    QByteArray path;      // with the query, as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    bool hang = false;            // read the request, never answer
    // A streamed answer (chunked encoding): each piece is sent `chunkDelayMs` after
    // the one before; then the stream ends, or the connection drops when `cut`.
    QList<QByteArray> chunks;
    int chunkDelayMs = 0;
    bool cut = false;

    static HttpResponse json(int status, const QByteArray& body) { return {status, body}; }
    static HttpResponse text(int status, const QByteArray& body) { return {status, body, "text/plain"}; }
};

// A small HTTP/1.1 server on 127.0.0.1 at a free port, answering through `handler`
// (or a fixed table of routes). Runs on the thread that made it.
class HttpDouble : public QObject {
    Q_OBJECT
public:
    explicit HttpDouble(QObject* parent = nullptr);
    // The same over HTTPS, with the loopback certificate that this process trusts
    // (support/OpenSsl.h).
    struct Https {};
    explicit HttpDouble(Https, QObject* parent = nullptr);

    int port() const { return listener->serverPort(); }
    QUrl url(const QString& path = QString()) const;

    std::function<HttpResponse(const HttpRequest&)> handler;
    // Answers "METHOD /path" (query ignored) when no handler is set; others get 404.
    void route(const QByteArray& method, const QByteArray& path, const HttpResponse& response);

    QList<HttpRequest> requests;
    // Connections accepted so far.
    int connections = 0;
    // Closes every open connection from this side, as a server ends idle ones.
    void dropConnections();

private:
    void serve(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const HttpRequest& request);

    void listen();

    QTcpServer* listener; // a QSslServer over HTTPS
    QMap<QByteArray, HttpResponse> routes;
};
