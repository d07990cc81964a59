#include "models/Models.h"

#include "platform/Locations.h"
#include "models/PullDelegate.h"
#include "platform/Background.h"
#include "platform/Http.h"
#include "supervisor/Probes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>

namespace Models {

const std::array<Purpose, 6> purposes{{
    {u"ollama.chat_model", u"разбор писем и быстрые ответы"},
    {u"ollama.draft_model", u"черновики писем"},
    {u"ollama.categorize_model", u"разбор входящих"},
    {u"ollama.embed_model", u"поиск по переписке"},
    {u"ollama.rerank_model", u"отбор нужного при поиске"},
    {u"ollama.summary_model", u"сводки"},
}};

QList<Needed> fallback(const PlatformProfile& platform)
{
    static const std::array<QStringView, 3> uses{u"разбор писем и быстрые ответы", u"черновики писем и сводки",
                                                 u"поиск по переписке"};
    QList<Needed> list;
    for (qsizetype i = 0; i < platform.fallbackModels.size() && i < qsizetype(uses.size()); ++i)
        list.append({platform.fallbackModels.at(i), uses.at(size_t(i)).toString()});
    return list;
}

namespace {
constexpr int listLimitMs = 5000;
// What Qt may hold of a download ahead of the reader; past it, it stops reading the
// socket and the peer waits.
constexpr qint64 readBufferLimit = 256 * 1024;
// What is taken from it in one turn of the event loop: a few hundred progress lines.
constexpr qint64 sliceBytes = 64 * 1024;
// The settings and the model list are a few kilobytes; anything far larger is not one.
constexpr qint64 answerLimit = 4 * 1024 * 1024;

std::optional<QJsonObject> jsonObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Runs `f` on the main thread later, unless `context` is gone by then.
template <typename F>
void later(const QPointer<QObject>& context, F&& f)
{
    if (context)
        QMetaObject::invokeMethod(context.data(), std::forward<F>(f), Qt::QueuedConnection);
}

// Hands progress texts on at a human rate: the first at once, then at most one per
// `every`, always the newest; one still waiting goes out just before the outcome.
class ProgressPace : public QObject {
public:
    ProgressPace(std::chrono::milliseconds every, std::function<void(const QString&)> show, QObject* parent)
        : QObject(parent)
        , show(std::move(show))
    {
        timer.setSingleShot(true);
        timer.setInterval(every);
        connect(&timer, &QTimer::timeout, this, &ProgressPace::flush);
    }

    void offer(const QString& text)
    {
        newest = text;
        waiting = true;
        if (!timer.isActive())
            flush();
    }

    void flush()
    {
        if (!waiting)
            return;
        waiting = false;
        show(newest);
        timer.start();
    }

private:
    std::function<void(const QString&)> show;
    QTimer timer;
    QString newest;
    bool waiting = false;
};

// The failure of a finished download, none when the answer arrived whole. An HTTP
// error status is an answer: the receiver words it from its status and body.
std::optional<QString> transportFailure(QNetworkReply* reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return std::nullopt;
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const bool fromStatus = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
        || error == QNetworkReply::ProtocolInvalidOperationError;
    if (answered && fromStatus)
        return std::nullopt;
    return reply->errorString();
}
} // namespace

QList<Needed> neededFromSettings(const QByteArray& body)
{
    const std::optional<QJsonObject> top = jsonObject(body);
    if (!top)
        return fallback();
    const QJsonValue nested = top->value(QLatin1String("settings"));
    const QJsonObject settings = nested.isObject() ? nested.toObject() : *top;
    QList<Needed> list;
    QSet<QString> taken;
    for (const Purpose& p : purposes) {
        const QJsonValue value = settings.value(p.key);
        if (!value.isString())
            continue;
        const QString name = value.toString();
        if (name.isEmpty() || taken.contains(name))
            continue;
        taken.insert(name);
        list.append({name, p.purpose.toString()});
    }
    return list.isEmpty() ? fallback() : list;
}

QStringList namesFromTags(const QByteArray& body)
{
    const std::optional<QJsonObject> top = jsonObject(body);
    if (!top)
        return {};
    const QJsonValue models = top->value(QLatin1String("models"));
    if (!models.isArray())
        return {};
    QStringList names;
    for (const QJsonValue& entry : models.toArray()) {
        if (!entry.isObject())
            return {};
        const QJsonValue name = entry.toObject().value(QLatin1String("name"));
        if (name.isString())
            names.append(name.toString());
    }
    return names;
}

void wanted(QObject* context, std::function<void(const QList<Needed>&)> done)
{
    const std::optional<QString> password = loginToken();
    if (!password) {
        done(fallback());
        return;
    }
    QNetworkRequest request = makeRequest(Locations::current().serverEndpoint(QStringLiteral("api/settings")), listLimitMs);
    request.setRawHeader("Authorization", "Bearer " + password->toUtf8());
    // Up to megabytes of JSON: read on the pool, so the event loop keeps its turns.
    readBounded(sharedHttp().get(request), answerLimit, context,
                [context, done = std::move(done)](QNetworkReply*, const std::optional<QByteArray>& body) {
                    inBackground<QList<Needed>>(
                        context, [bytes = body.value_or(QByteArray())] { return neededFromSettings(bytes); },
                        [done](const QList<Needed>& needed) { done(needed); });
                });
}

void installed(QObject* context, std::function<void(const QStringList&)> done)
{
    // A list of a hundred thousand models takes the better part of a second to read.
    readBounded(sharedHttp().get(makeRequest(Locations::current().ollamaURL, listLimitMs)), answerLimit, context,
                [context, done = std::move(done)](QNetworkReply*, const std::optional<QByteArray>& body) {
                    inBackground<QStringList>(
                        context, [bytes = body.value_or(QByteArray())] { return namesFromTags(bytes); },
                        [done](const QStringList& names) { done(names); });
                });
}

QList<Needed> missing(const QList<Needed>& needed, const QStringList& installed)
{
    QList<Needed> result;
    for (const Needed& n : needed) {
        if (!installed.contains(n.name) && !installed.contains(n.name + QLatin1String(":latest")))
            result.append(n);
    }
    return result;
}

QPointer<QNetworkReply> pull(const QString& name, QObject* context, Progress progress, Done done,
                             std::chrono::milliseconds limit, std::chrono::milliseconds progressEvery)
{
    const QUrl url(Locations::current().ollamaBase.toString() + QLatin1String("/api/pull"));
    // No idle limit: Ollama may say nothing for minutes while it verifies a large model.
    QNetworkRequest request = makeRequest(url, 0);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("model"), name}}).toJson(QJsonDocument::Compact);
    QNetworkReply* reply = sharedHttp().post(request, body);

    // The receiver runs where the reply's signals arrive and hands its reports on as
    // events, so whatever the caller does with them (a modal alert, the next download)
    // never runs inside the reply's own signal handling. Progress goes through the pace:
    // a stream of thousands of lines a second makes a few texts a second.
    const QPointer<QObject> target(context);
    auto* pace = new ProgressPace(
        progressEvery,
        [target, progress = std::move(progress)](const QString& text) { later(target, [progress, text] { progress(text); }); },
        reply);
    auto* receiver = new PullDelegate(
        name, [pace](const QString& text) { pace->offer(text); },
        [pace, target, done = std::move(done)](const std::optional<QString>& error) {
            pace->flush();
            later(target, [done, error] { done(error); });
        },
        reply);
    // The network side holds little ahead of the reader, and the receiver ends the
    // download at a line no progress line could be: memory stays bounded.
    limitReadBuffer(reply, readBufferLimit);
    const auto status = [reply, receiver] {
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid())
            receiver->answered(code.toInt());
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, receiver, status);
    // One slice per turn of the event loop, so the window, the menu and a quit keep
    // their turns however fast the peer sends; what waits unread fills Qt's buffer, and
    // then the socket pushes back.
    auto* nextSlice = new QTimer(receiver);
    nextSlice->setSingleShot(true);
    nextSlice->setInterval(0);
    const auto readSlice = [reply, receiver, nextSlice] {
        if (!reply->isOpen() || receiver->finished())
            return;
        receiver->receive(reply->read(sliceBytes));
        // Once the outcome is known the rest of the answer is not wanted.
        if (receiver->finished())
            reply->abort();
        else if (reply->bytesAvailable() > 0)
            nextSlice->start();
    };
    QObject::connect(nextSlice, &QTimer::timeout, receiver, readSlice);
    QObject::connect(reply, &QIODevice::readyRead, receiver, [nextSlice, readSlice] {
        if (!nextSlice->isActive())
            readSlice();
    });
    QObject::connect(reply, &QNetworkReply::finished, receiver, [reply, receiver, nextSlice, status] {
        nextSlice->stop();
        status();
        // The rest is at most what Qt held back.
        if (reply->isOpen() && !receiver->finished())
            receiver->receive(reply->readAll());
        receiver->complete(transportFailure(reply));
    });
    // The limit is for the whole download, however steadily it streams.
    auto* deadline = new QTimer(receiver);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, receiver, [reply, receiver] {
        receiver->complete(QStringLiteral("Превышен лимит времени на запрос."));
        reply->abort();
    });
    deadline->start(limit);
    return reply;
}

} // namespace Models
