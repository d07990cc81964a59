#pragma once

#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The one HTTP client of the process. It lives on the main thread, so every reply's
// signals arrive there.
QNetworkAccessManager& sharedHttp();

// A request with a time limit that answers redirects with their own status instead of
// following them, so a status code means what the server said.
QNetworkRequest makeRequest(const QUrl& url, int timeoutMs);

// GET `url` and report its HTTP status to `done` on the main thread, 0 when no HTTP
// answer came (refused, timed out, not HTTP). The body is not looked at. Nothing is
// reported once `context` is gone. Plain "http" addresses are asked over a socket of
// the calling thread, which is kept for the next probe when the server keeps it open.
void fetchStatus(const QUrl& url, int timeoutMs, QObject* context, std::function<void(int)> done);

// Lets Qt hold at most `size` bytes of `reply`'s answer for the reader; past that it
// stops reading the socket and the peer is held up. Qt hands the limit on only to a
// request already under way, and one with a body starts a turn of the event loop later,
// so it is given again then.
void limitReadBuffer(QNetworkReply* reply, qint64 size);

// Takes the body of `reply` as it arrives and, once the reply has ended, gives it to
// `done` on the main thread: none when it grew past `limit` bytes, which cuts the
// transfer off however the body comes (announced or not, in one piece or many).
// Nothing is reported once `context` is gone.
void readBounded(QNetworkReply* reply, qint64 limit, QObject* context,
                 std::function<void(QNetworkReply* reply, const std::optional<QByteArray>& body)> done);
