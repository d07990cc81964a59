#pragma once

#include "HttpDouble.h"

#include <QMap>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

class TestHome;

// Ollama on loopback: "api/tags" lists `models`; "api/pull" streams, for the model the
// request names, the script the test set, piece by piece as written, so a piece may
// end anywhere inside a line. A model without a script gets Ollama's own error line.
class OllamaDouble : public QObject {
    Q_OBJECT
public:
    struct Pull {
        QList<QByteArray> chunks;   // sent as they are; may split lines anywhere
        int chunkDelayMs = 0;
        bool cut = false;           // drop the connection after the last chunk
        int status = 200;
        QByteArray contentType = "application/x-ndjson";
        bool hang = false;          // read the request, never answer
    };

    explicit OllamaDouble(QObject* parent = nullptr);

    QUrl base() const { return http.url(); }
    // Points the installed Locations at this double.
    void install(TestHome& home) const;

    QStringList models;                 // what api/tags lists
    std::optional<QByteArray> tagsBody; // a raw api/tags answer instead
    QMap<QString, Pull> pulls;          // by model name
    QStringList pulled;                 // the models asked for, in order
    std::function<void(const QString&)> onPull; // runs as each pull request arrives

    HttpDouble http;

    // One chunk per line, each with its line feed.
    static QList<QByteArray> lines(const QList<QByteArray>& lines);
    // `stream` cut into pieces of the given sizes, the rest as the last piece.
    static QList<QByteArray> pieces(const QByteArray& stream, const QList<int>& sizes);
    // A layer's progress line as Ollama writes it.
    static QByteArray layerLine(qint64 completed, qint64 total);
    // `count` identical progress lines (half done), one every `delayMs`: a stream that
    // keeps coming for as long as a test needs.
    static Pull steady(int count, int delayMs);
    // A whole successful download: manifest, two progress lines, verify, write, success.
    static Pull typical(qint64 total = 200);
};
