#include "models/Models.h"

#include "platform/Locations.h"
#include "models/PullDelegate.h"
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
constexpr qint64 readBufferLimit = 256 * 1024;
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
    readBounded(sharedHttp().get(request), answerLimit, context,
                [done = std::move(done)](QNetworkReply*, const std::optional<QByteArray>& body) {
                    done(neededFromSettings(body.value_or(QByteArray())));
                });
}

void installed(QObject* context, std::function<void(const QStringList&)> done)
{
    readBounded(sharedHttp().get(makeRequest(Locations::current().ollamaURL, listLimitMs)), answerLimit, context,
                [done = std::move(done)](QNetworkReply*, const std::optional<QByteArray>& body) {
                    done(namesFromTags(body.value_or(QByteArray())));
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
                             std::chrono::milliseconds limit)
{
    const QUrl url(Locations::current().ollamaBase.toString() + QLatin1String("/api/pull"));
    // No idle limit: Ollama may say nothing for minutes while it verifies a large model.
    QNetworkRequest request = makeRequest(url, 0);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("model"), name}}).toJson(QJsonDocument::Compact);
    QNetworkReply* reply = sharedHttp().post(request, body);

    // The receiver runs where the reply's signals arrive and hands its reports on as
    // events, so whatever the caller does with them (a modal alert, the next download)
    // never runs inside the reply's own signal handling.
    const QPointer<QObject> target(context);
    auto* receiver = new PullDelegate(
        name,
        [target, progress = std::move(progress)](const QString& text) { later(target, [progress, text] { progress(text); }); },
        [target, done = std::move(done)](const std::optional<QString>& error) { later(target, [done, error] { done(error); }); },
        reply);
    // The network side holds little ahead of the reader, and the receiver ends the
    // download at a line no progress line could be: memory stays bounded.
    reply->setReadBufferSize(readBufferLimit);
    const auto status = [reply, receiver] {
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid())
            receiver->answered(code.toInt());
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, receiver, status);
    QObject::connect(reply, &QIODevice::readyRead, receiver, [reply, receiver] {
        receiver->receive(reply->readAll());
        // Once the outcome is known the rest of the answer is not wanted.
        if (receiver->finished())
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, receiver, [reply, receiver, status] {
        status();
        if (reply->isOpen())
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
