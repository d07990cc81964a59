#include "tailnet/Tailnet.h"

#include "app/Locations.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Tailnet {

std::optional<QString> State::address() const
{
    if (!name)
        return std::nullopt;
    return QStringLiteral("http://%1:%2").arg(*name).arg(Locations::current().serverPort);
}

State state()
{
    if (!external() && !resourceTools())
        return State{};

    State found;
    found.installed = true;

    // Standard output and error come as one text, so a warning printed before the JSON
    // makes the status unreadable, as does a daemon that is not ready.
    const Result status = run({QStringLiteral("status"), QStringLiteral("--json")});
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(status.output.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return found;
    const QJsonObject root = document.object();

    found.connected = root.value(QLatin1String("BackendState")).toString() == QLatin1String("Running");
    const QJsonValue self = root.value(QLatin1String("Self"));
    if (self.isObject()) {
        const QJsonValue dnsName = self.toObject().value(QLatin1String("DNSName"));
        if (dnsName.isString()) {
            QString name = dnsName.toString();
            if (name.endsWith(QLatin1Char('.')))
                name.chop(1);
            found.name = name;
        }
    }

    // Any mention of the port counts, even inside a longer number.
    const Result serve = run({QStringLiteral("serve"), QStringLiteral("status")});
    found.serving = serve.output.contains(QString::number(Locations::current().serverPort));
    return found;
}

} // namespace Tailnet
