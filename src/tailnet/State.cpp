#include "tailnet/Tailnet.h"

#include "platform/Locations.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace Tailnet {
namespace {
// The longest full name DNS allows, without the final dot.
constexpr qsizetype maxNameLength = 253;
} // namespace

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

    // Only standard output is JSON: a version warning on standard error changes nothing.
    const Result status = run({QStringLiteral("status"), QStringLiteral("--json")});
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(status.standardOutput.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        found.known = false;
        return found;
    }
    const QJsonObject root = document.object();

    found.connected = root.value(QLatin1String("BackendState")).toString() == QLatin1String("Running");
    const QJsonValue self = root.value(QLatin1String("Self"));
    if (self.isObject()) {
        const QJsonValue dnsName = self.toObject().value(QLatin1String("DNSName"));
        if (dnsName.isString()) {
            QString name = dnsName.toString();
            if (name.endsWith(QLatin1Char('.')))
                name.chop(1);
            // No name in DNS is longer; such a text is not this computer's name.
            if (name.size() <= maxNameLength)
                found.name = name;
        }
    }

    // Nothing is published while the client is not running: "serve status" would only
    // fail, at the cost of another start of the tool.
    if (!found.connected)
        return found;
    // Any mention of the port counts, even inside a longer number.
    const Result serve = run({QStringLiteral("serve"), QStringLiteral("status")});
    found.serving = serve.standardOutput.contains(QString::number(Locations::current().serverPort));
    return found;
}

std::optional<QString> controlURL()
{
    const Result prefs = run({QStringLiteral("debug"), QStringLiteral("prefs")});
    const QJsonDocument document = QJsonDocument::fromJson(prefs.standardOutput.toUtf8());
    const QJsonValue url = document.object().value(QLatin1String("ControlURL"));
    if (prefs.status != 0 || !url.isString())
        return std::nullopt;
    return url.toString();
}

bool sameServer(const QString& a, const QString& b)
{
    const QUrl left(a.trimmed());
    const QUrl right(b.trimmed());
    const auto path = [](const QUrl& url) {
        QString p = url.path();
        while (p.endsWith(QLatin1Char('/')))
            p.chop(1);
        return p;
    };
    if (!left.isValid() || !right.isValid() || left.host().isEmpty())
        return false;
    const QString scheme = left.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("http") ? 80 : 443;
    return scheme == right.scheme().toLower() && left.host().compare(right.host(), Qt::CaseInsensitive) == 0
        && left.port(defaultPort) == right.port(defaultPort) && path(left) == path(right);
}

} // namespace Tailnet
