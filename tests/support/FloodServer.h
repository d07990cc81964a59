#pragma once

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <thread>

// A hostile HTTP peer on loopback: every request gets a 200 whose chunked body is
// `opening`, then `repeated` `repeats` times (for ever when negative), then `closing`,
// as fast as the socket takes it. It sends from a thread of its own with blocking
// writes, so it holds one piece in memory however much it sends, and a reader that
// stops reading holds it up.
class FloodServer {
public:
    struct Body {
        QByteArray contentType = "application/json";
        QByteArray opening;
        QByteArray repeated;
        QByteArray closing;
        qint64 repeats = -1;
    };

    explicit FloodServer(Body body);
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    QUrl url(const QString& path = QString()) const;
    // Body bytes sent so far, all answers together.
    qint64 sent() const { return bytesSent.load(); }
    // Requests that got (or are getting) their answer.
    int answered() const { return answers.load(); }
    // The reader closed a connection before its answer's end.
    bool hungUp() const { return readerLeft.load(); }

private:
    void serve();
    void answer(int connection);
    bool send(int connection, const QByteArray& bytes);

    const Body body;
    int listener = -1;
    int port = 0;
    std::atomic<int> current{-1};
    std::atomic<bool> stopping{false};
    std::atomic<qint64> bytesSent{0};
    std::atomic<int> answers{0};
    std::atomic<bool> readerLeft{false};
    std::thread thread;
};
