#include "tailnet/Tailnet.h"

#include "platform/Locations.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <mutex>

namespace Tailnet {
namespace {
// The longest full name DNS allows, without the final dot.
constexpr qsizetype maxNameLength = 253;

Client clientOf(const QJsonValue& backendState)
{
    const QString text = backendState.toString();
    if (text == QLatin1String("Running"))
        return Client::Running;
    if (text == QLatin1String("Starting") || text == QLatin1String("NoState"))
        return Client::Starting;
    if (text == QLatin1String("NeedsMachineAuth"))
        return Client::NeedsApproval;
    if (text == QLatin1String("Stopped"))
        return Client::Stopped;
    return Client::SignedOut;
}

// A full name other devices can resolve: labels of letters, digits, "-" and "_", at
// least two of them (a bare name resolves nowhere else), within DNS's lengths.
bool resolvableName(const QString& name)
{
    if (name.size() > maxNameLength)
        return false;
    const QStringList labels = name.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (const QString& label : labels) {
        if (label.isEmpty() || label.size() > 63)
            return false;
        for (const QChar c : label) {
            if (!(c.isDigit() && c.unicode() < 0x80) && !(c.isLetter() && c.unicode() < 0x80) && c != QLatin1Char('-')
                && c != QLatin1Char('_'))
                return false;
        }
    }
    return true;
}

// The first address the network assigned, IPv4 before IPv6; an IPv6 address in
// brackets, as it stands in a link.
std::optional<QString> assignedAddress(const QJsonObject& self)
{
    std::optional<QString> v6;
    for (const QJsonValue& value : self.value(QLatin1String("TailscaleIPs")).toArray()) {
        const QString text = value.toString();
        const QHostAddress address(text);
        // Written out in full: a short form ("100.64.0") is no address the network gives.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == text)
            return text;
        if (address.protocol() == QAbstractSocket::IPv6Protocol && !v6 && address.scopeId().isEmpty()
            && text.contains(QLatin1Char(':')))
            v6 = QLatin1Char('[') + address.toString() + QLatin1Char(']');
    }
    return v6;
}

std::mutex approvalLock;
std::optional<QUrl> lastApproval;
} // namespace

std::optional<QString> State::address() const
{
    if (!name || name->isEmpty())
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
        found.servingKnown = false;
        return found;
    }
    const QJsonObject root = document.object();

    found.client = clientOf(root.value(QLatin1String("BackendState")));
    found.connected = found.client == Client::Running;
    // Only a computer in the network has an address there: after a key expiry the last
    // name is still listed, but nobody reaches the computer by it.
    const QJsonObject self = root.value(QLatin1String("Self")).toObject();
    if (found.connected) {
        QString name = self.value(QLatin1String("DNSName")).toString();
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        if (resolvableName(name)) {
            found.name = name;
        } else {
            // No MagicDNS (or no base domain): a bare name resolves only here.
            found.name = assignedAddress(self);
            found.byAddress = found.name.has_value();
        }
    }

    // Asked in every state: a stopped client keeps its publication for when it runs
    // again, and only the tool can say whether it does.
    const Result serve = run({QStringLiteral("serve"), QStringLiteral("status")});
    found.servingKnown = serve.status == 0;
    // Any mention of the port counts, even inside a longer number.
    found.serving = found.servingKnown && serve.standardOutput.contains(QString::number(Locations::current().serverPort));
    return found;
}

std::optional<QUrl> approvalLink()
{
    const std::lock_guard guard(approvalLock);
    return lastApproval;
}

void forgetApprovalLink()
{
    const std::lock_guard guard(approvalLock);
    lastApproval.reset();
}

namespace detail {
void noteApprovalLink(const QUrl& link)
{
    const std::lock_guard guard(approvalLock);
    lastApproval = link;
}
} // namespace detail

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
