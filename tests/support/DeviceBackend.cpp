/*
 * Fakes the backend's device API on an HttpDouble. The constructor writes secrets.env with the
 * password, points the server URL and ollamaURL of the home at the double, and routes every
 * request to answer. answer serves /health, then /api/devices, where fixed answers set by a test
 * win before the Bearer check; otherwise it lists, issues, clears or revokes entries in devices.
 * stop only repoints the home at an unused port and leaves the double itself up.
 */
#include "DeviceBackend.h"

#include "TestHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {
// QJsonDocument takes an array or an object, so anything that is not an array is serialized as an
// object.
QByteArray json(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}
} // namespace

DeviceBackend::DeviceBackend(TestHome& home, const QByteArray& password)
    : home(home)
    , password(password)
{
    home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=" + password + "\n");
    home.update([this](Locations& l) {
        l.serverPort = http.port();
        l.serverURL = http.url();
        l.ollamaURL = http.url(QStringLiteral("/api/tags"));
    });
    http.handler = [this](const HttpRequest& request) { return answer(request); };
}

DeviceBackend::Device& DeviceBackend::add(const QString& name, const QJsonValue& lastSeen)
{
    // nextId only grows, so numbers are never reused after a removal; the id and the token share
    // the number, as in dev-1 with token-1.
    const QString n = QString::number(nextId++);
    devices.append({QStringLiteral("dev-") + n, name, QStringLiteral("token-") + n, lastSeen});
    return devices.last();
}

QList<HttpRequest> DeviceBackend::deviceRequests() const
{
    QList<HttpRequest> found;
    for (const HttpRequest& r : http.requests) {
        if (r.path.startsWith("/api/devices"))
            found << r;
    }
    return found;
}

void DeviceBackend::stop()
{
    const int port = freePort();
    home.update([port](Locations& l) {
        l.serverPort = port;
        l.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    });
}

HttpResponse DeviceBackend::answer(const HttpRequest& request)
{
    // The query string is dropped before matching, so /api/devices?x=1 is treated as the list.
    const QByteArray path = request.path.split('?').value(0);
    if (path == "/health")
        return HttpResponse::json(200, "{\"status\":\"ok\"}");
    if (path != "/api/devices" && !path.startsWith("/api/devices/"))
        return HttpResponse::json(404, "{\"error\":\"not found\"}");

    // Fixed answers stand in for the whole call, password or not.
    const bool one = path.startsWith("/api/devices/");
    if (request.method == "GET" && !one && listAnswer)
        return *listAnswer;
    if (request.method == "POST" && !one && issueAnswer)
        return *issueAnswer;
    if (request.method == "DELETE" && one && revokeAnswer)
        return *revokeAnswer;
    if (request.method == "DELETE" && !one && clearAnswer)
        return *clearAnswer;

    // Only an exact Bearer header with the password passes; anything else, a missing header
    // included, gets 401.
    if (request.headers.value("authorization") != "Bearer " + password)
        return HttpResponse::json(401, "{\"error\":\"unauthorized\"}");

    if (request.method == "GET" && !one) {
        QJsonArray list;
        for (const Device& d : devices) {
            QJsonObject o{{QStringLiteral("id"), d.id}, {QStringLiteral("name"), d.name}};
            // An undefined lastSeen leaves the field out, unlike a null, which is sent as null.
            if (!d.lastSeen.isUndefined())
                o.insert(QStringLiteral("last_seen_at"), d.lastSeen);
            list.append(o);
        }
        return HttpResponse::json(200, json(list));
    }
    if (request.method == "POST" && !one) {
        const QJsonValue name = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("name"));
        // A body that is not a JSON object gives an undefined name, so it gets 400 too, as does a
        // name of only spaces.
        if (!name.isString() || name.toString().trimmed().isEmpty())
            return HttpResponse::json(400, "{\"error\":\"name required\"}");
        const Device& d = add(name.toString());
        return HttpResponse::json(201, json(QJsonObject{{QStringLiteral("id"), d.id},
                                                        {QStringLiteral("name"), d.name},
                                                        {QStringLiteral("token"), d.token}}));
    }
    if (request.method == "DELETE" && !one) {
        const int removed = static_cast<int>(devices.size());
        devices.clear();
        // The answer carries how many entries were removed, 0 on an empty list.
        return HttpResponse::json(200, json(QJsonObject{{QStringLiteral("devices"), removed}}));
    }
    if (request.method == "DELETE" && one) {
        // The rest of the path is percent-decoded, so dev%2D1 matches dev-1; an unknown id falls
        // through to the 404 below.
        const QString id = QUrl::fromPercentEncoding(path.mid(int(qstrlen("/api/devices/"))));
        for (qsizetype i = 0; i < devices.size(); ++i) {
            if (devices[i].id == id) {
                devices.removeAt(i);
                return HttpResponse{204, {}, {}};
            }
        }
    }
    return HttpResponse::json(404, "{\"error\":\"not found\"}");
}
