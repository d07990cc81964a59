#include "OllamaDouble.h"

#include "TestHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

OllamaDouble::OllamaDouble(QObject* parent)
    : QObject(parent)
{
    http.handler = [this](const HttpRequest& request) -> HttpResponse {
        const QByteArray path = request.path.split('?').value(0);
        if (request.method == "GET" && path == "/api/tags") {
            if (tagsBody)
                return HttpResponse::json(200, *tagsBody);
            QJsonArray list;
            for (const QString& name : models)
                list.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("model"), name}});
            return HttpResponse::json(200, QJsonDocument(QJsonObject{{QStringLiteral("models"), list}}).toJson(QJsonDocument::Compact));
        }
        if (request.method == "POST" && path == "/api/pull") {
            const QString name = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("model")).toString();
            pulled << name;
            if (onPull)
                onPull(name);
            const auto script = pulls.constFind(name);
            if (script == pulls.constEnd()) {
                HttpResponse unknown{200, {}, "application/x-ndjson"};
                unknown.chunks = lines({R"({"status":"pulling manifest"})",
                                        R"({"error":"pull model manifest: file does not exist"})"});
                return unknown;
            }
            HttpResponse answer{script->status, {}, script->contentType};
            answer.chunks = script->chunks;
            answer.chunkDelayMs = script->chunkDelayMs;
            answer.cut = script->cut;
            answer.hang = script->hang;
            return answer;
        }
        return HttpResponse::text(404, "404 page not found");
    };
}

void OllamaDouble::install(TestHome& home) const
{
    const QUrl root = base();
    home.update([root](Locations& l) {
        l.ollamaBase = root;
        l.ollamaURL = QUrl(root.toString() + QStringLiteral("/api/tags"));
    });
}

QList<QByteArray> OllamaDouble::lines(const QList<QByteArray>& lines)
{
    QList<QByteArray> chunks;
    for (const QByteArray& line : lines)
        chunks << line + '\n';
    return chunks;
}

QList<QByteArray> OllamaDouble::pieces(const QByteArray& stream, const QList<int>& sizes)
{
    QList<QByteArray> chunks;
    qsizetype at = 0;
    for (int size : sizes) {
        chunks << stream.mid(at, size);
        at += size;
    }
    if (at < stream.size())
        chunks << stream.mid(at);
    return chunks;
}

QByteArray OllamaDouble::layerLine(qint64 completed, qint64 total)
{
    return R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa","total":)"
        + QByteArray::number(total) + R"(,"completed":)" + QByteArray::number(completed) + "}";
}

OllamaDouble::Pull OllamaDouble::typical(qint64 total)
{
    Pull pull;
    pull.chunks = lines({R"({"status":"pulling manifest"})", layerLine(total / 4, total), layerLine(total, total),
                         R"({"status":"verifying sha256 digest"})", R"({"status":"writing manifest"})",
                         R"({"status":"success"})"});
    return pull;
}

OllamaDouble::Pull OllamaDouble::steady(int count, int delayMs)
{
    Pull pull;
    pull.chunks = lines(QList<QByteArray>(count, layerLine(1, 2)));
    pull.chunkDelayMs = delayMs;
    return pull;
}
