#include "devices/DeviceApi.h"

#include "platform/Locations.h"
#include "platform/BoundedWait.h"
#include "platform/Http.h"
#include "supervisor/Probes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>

namespace {
QUrl devicesUrl(const std::optional<QString>& id = std::nullopt)
{
    QString path = QStringLiteral("api/devices");
    if (id)
        path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(*id));
    return Locations::current().serverEndpoint(path);
}

// What a sound backend sends: a register of thousands of devices is a few hundred
// kilobytes; an issued key, a count or an error text a few hundred bytes.
constexpr qint64 listLimit = 1024 * 1024;
constexpr qint64 answerLimit = 64 * 1024;

// Sends one request with the login password and waits for `read` to have taken the
// reply and its body, read as it arrives up to `bodyLimit` bytes (none when it grew past
// them: the transfer is cut off there). False when there is no password or the wait ran
// out; then nobody looks at the result any more (off the main thread the request ends
// with the call).
bool call(const QByteArray& verb, const QUrl& url, const std::optional<QByteArray>& json, qint64 bodyLimit,
          const DeviceCallLimits& limits, std::function<void(QNetworkReply*, const std::optional<QByteArray>&)> read)
{
    const std::optional<QString> password = loginToken();
    if (!password)
        return false;
    QNetworkRequest request = makeRequest(url, static_cast<int>(limits.request.count()));
    request.setRawHeader("Authorization", "Bearer " + password->toUtf8());
    if (json)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The shared client on the main thread. Elsewhere (the dialogs run these calls on
    // pool threads) a client of the call's own, made and ended here: a client serves only
    // the thread that made it, and must not outlive that thread's event handling. The
    // shared one is not even asked for there, or a first call would make it on this
    // thread and leave the main thread's downloads with a client they cannot use.
    std::unique_ptr<QNetworkAccessManager> own;
    QNetworkAccessManager* client = nullptr;
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        client = &sharedHttp();
    } else {
        own = std::make_unique<QNetworkAccessManager>();
        client = own.get();
    }
    QNetworkReply* reply = json ? client->sendCustomRequest(request, verb, *json)
                                : client->sendCustomRequest(request, verb);
    // The transfer time-out only measures silence; the request limit is end to end.
    QTimer::singleShot(limits.request, reply, &QNetworkReply::abort);

    BoundedWait wait(limits.wait);
    QPointer<BoundedWait> waiting(&wait);
    readBounded(reply, bodyLimit, reply,
                [read = std::move(read), waiting](QNetworkReply* reply, const std::optional<QByteArray>& body) {
                    read(reply, body);
                    if (waiting)
                        waiting->finish();
                });
    return wait.exec();
}

int httpStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// An HTTP answer with a 2xx status: the backend did it, however its body went on (too
// long to read, cut off, late).
bool confirmed(QNetworkReply* reply)
{
    const int status = httpStatus(reply);
    return status >= 200 && status <= 299;
}

std::optional<QString> formatSeen(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double seconds = value.toDouble();
    // Far beyond any calendar: no usable time.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13)
        return std::nullopt;
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(seconds * 1000.0)), Qt::LocalTime);
    if (!moment.isValid())
        return std::nullopt;
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    return russian.toString(moment, QStringLiteral("dd.MM.yyyy HH:mm"));
}

std::optional<QList<DeviceEntry>> decodeDevices(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isArray())
        return std::nullopt;
    const QJsonArray items = document.array();
    for (const QJsonValue& item : items) {
        if (!item.isObject())
            return std::nullopt;
    }
    QList<DeviceEntry> devices;
    for (const QJsonValue& item : items) {
        const QJsonObject object = item.toObject();
        const QJsonValue id = object.value(QLatin1String("id"));
        const QJsonValue name = object.value(QLatin1String("name"));
        if (!id.isString() || !name.isString())
            continue;
        devices.append({id.toString(), name.toString(), formatSeen(object.value(QLatin1String("last_seen_at")))});
    }
    return devices;
}

std::optional<int> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < INT_MIN || number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}
} // namespace

std::optional<QList<DeviceEntry>> readDevices(const DeviceCallLimits& limits)
{
    auto cell = std::make_shared<std::optional<QList<DeviceEntry>>>();
    const bool answered = call("GET", devicesUrl(), std::nullopt, listLimit, limits,
                               [cell](QNetworkReply*, const std::optional<QByteArray>& body) {
                                   if (body)
                                       *cell = decodeDevices(*body);
                               });
    return answered ? *cell : std::nullopt;
}

QList<DeviceEntry> listDevices(const DeviceCallLimits& limits)
{
    return readDevices(limits).value_or(QList<DeviceEntry>{});
}

std::optional<QString> issueAccessKey(const QString& name, const DeviceCallLimits& limits)
{
    if (const std::optional<IssuedDevice> issued = issueDevice(name, limits))
        return issued->key;
    return std::nullopt;
}

std::optional<IssuedDevice> issueDevice(const QString& name, const DeviceCallLimits& limits)
{
    auto cell = std::make_shared<std::optional<IssuedDevice>>();
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("name"), name}}).toJson(QJsonDocument::Compact);
    const bool answered = call("POST", devicesUrl(), body, answerLimit, limits,
                               [cell](QNetworkReply*, const std::optional<QByteArray>& answer) {
        if (!answer)
            return;
        const QJsonDocument document = QJsonDocument::fromJson(*answer);
        const QJsonValue token = document.object().value(QLatin1String("token"));
        const QJsonValue id = document.object().value(QLatin1String("id"));
        if (!document.isObject() || !token.isString())
            return;
        IssuedDevice issued;
        issued.key = token.toString();
        if (id.isString() && !id.toString().isEmpty())
            issued.id = id.toString();
        *cell = issued;
    });
    return answered ? *cell : std::nullopt;
}

bool revokeDevice(const QString& id, const DeviceCallLimits& limits)
{
    // These can never travel as one path segment: the server would read them as the
    // register itself or its parent, and a DELETE there is not what was asked for.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    auto cell = std::make_shared<bool>(false);
    const bool answered = call("DELETE", devicesUrl(id), std::nullopt, answerLimit, limits,
                               [cell](QNetworkReply* reply, const std::optional<QByteArray>&) {
                                   *cell = confirmed(reply);
                               });
    return answered && *cell;
}

std::optional<int> clearDevices(const DeviceCallLimits& limits)
{
    auto cell = std::make_shared<std::optional<int>>();
    const bool answered = call("DELETE", devicesUrl(), std::nullopt, answerLimit, limits,
                               [cell](QNetworkReply* reply, const std::optional<QByteArray>& body) {
        if (!confirmed(reply))
            return;
        const QJsonDocument document = QJsonDocument::fromJson(body.value_or(QByteArray()));
        *cell = wholeNumber(document.object().value(QLatin1String("devices"))).value_or(0);
    });
    return answered ? *cell : std::nullopt;
}
