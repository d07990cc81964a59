#pragma once

#include "HttpDouble.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

class TestHome;

// The backend's device register on an HttpDouble, for the device API and its dialogs:
// it checks the bearer password, keeps devices in memory and answers as the backend
// does; any of the four answers can be replaced by a fixed one. Making it writes the
// login password and points the server address (and Ollama's) at it; /health answers 200.
class DeviceBackend {
public:
    struct Device {
        QString id;
        QString name;
        QString token;
        QJsonValue lastSeen;   // "last_seen_at" as sent; undefined leaves it out
    };

    explicit DeviceBackend(TestHome& home, const QByteArray& password = "device-test-password");

    HttpDouble http;
    QList<Device> devices;
    std::optional<HttpResponse> listAnswer, issueAnswer, revokeAnswer, clearAnswer;

    Device& add(const QString& name, const QJsonValue& lastSeen = QJsonValue::Undefined);
    // Requests that went to the device register (not /health).
    QList<HttpRequest> deviceRequests() const;
    // Points the server address at a port nobody listens on, as a stopped backend.
    void stop();

private:
    HttpResponse answer(const HttpRequest& request);

    TestHome& home;
    QByteArray password;
    int nextId = 1;
};
