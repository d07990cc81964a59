#include "tailnet/Tailnet.h"

#include "platform/Locations.h"

#include <QSettings>

#include <memory>

namespace Tailnet {
namespace {

const QString schemeKey = QStringLiteral("remoteScheme");

// The app's per-user preferences, named as main() names the application, so the
// preference is the same whatever the running program calls itself.
std::unique_ptr<QSettings> preferences()
{
    return std::make_unique<QSettings>(QStringLiteral("Korvela"), QStringLiteral("Korvela Server"));
}

void remember(const QString& value)
{
    const std::unique_ptr<QSettings> settings = preferences();
    settings->setValue(schemeKey, value);
    settings->sync();
}

QString localTarget()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(Locations::current().serverPort);
}

// Refusals that mean "no HTTPS here" rather than "no publishing at all". Links are left
// out: the "https" of an enabling link says nothing about HTTPS being unavailable.
bool httpsUnavailable(const QString& output)
{
    QStringList kept;
    for (const QString& word : words(output.toLower())) {
        if (!word.startsWith(QLatin1String("https://")) && !word.startsWith(QLatin1String("http://")))
            kept << word;
    }
    const QString lower = kept.join(QLatin1Char(' '));
    if (lower.contains(QLatin1String("not enabled")))
        return false;
    for (const char* keyword : {"cert", "tls", "https", "not implemented", "501", "not supported"}) {
        if (lower.contains(QLatin1String(keyword)))
            return true;
    }
    return false;
}

// The tool announces that publishing is off for the network and then waits for the
// feature to be enabled in a browser: once the link is there, nothing more will come.
bool notEnabledWithLink(const QString& soFar)
{
    if (!soFar.contains(QLatin1String("not enabled"), Qt::CaseInsensitive))
        return false;
    const qsizetype at = soFar.indexOf(QLatin1String("not enabled"), 0, Qt::CaseInsensitive);
    // The link is complete once a line break follows it.
    const qsizetype link = soFar.indexOf(QLatin1String("https://"), at);
    return link >= 0 && soFar.indexOf(QLatin1Char('\n'), link) >= 0;
}

// Whether "serve status" shows the backend published.
bool backendPublished()
{
    const Result status = run({QStringLiteral("serve"), QStringLiteral("status")});
    return status.standardOutput.contains(QString::number(Locations::current().serverPort));
}

// A withdrawal call that found nothing published under its scheme.
bool nothingThere(const Result& call)
{
    return call.output.contains(QLatin1String("handler does not exist"));
}
} // namespace

std::optional<QString> startServing()
{
    const QString target = localTarget();
    const Result https = run({QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--https=443"), target},
                             120, notEnabledWithLink);
    if (notEnabledWithLink(https.output) || accessDenied(https.output))
        return https.output;
    if (https.status == 0) {
        // The tool also ends with 0 when it published nothing (publishing not enabled).
        if (backendPublished()) {
            remember(QStringLiteral("https"));
            return std::nullopt;
        }
        return https.output;
    }
    if (httpsUnavailable(https.output)) {
        const Result http = run({QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--http=80"), target}, 60);
        if (http.status == 0 && backendPublished()) {
            remember(QStringLiteral("http"));
            return std::nullopt;
        }
    }
    // The HTTPS refusal is what the user has to act on (enable publishing, certificates).
    return https.output;
}

Change stopServing()
{
    const Result https = run({QStringLiteral("serve"), QStringLiteral("--https=443"), QStringLiteral("off")});
    const Result http = run({QStringLiteral("serve"), QStringLiteral("--http=80"), QStringLiteral("off")});
    if (accessDenied(https.output) || accessDenied(http.output))
        return {Change::Outcome::AccessDenied, accessDenied(https.output) ? https.output : http.output};
    const auto withdrawn = [](const Result& call) { return call.status == 0 || nothingThere(call); };
    if (withdrawn(https) && withdrawn(http))
        return {Change::Outcome::Done, QString()};
    // The words of the call that failed for a reason of its own.
    return {Change::Outcome::Failed, withdrawn(https) ? http.output : https.output};
}

QString scheme()
{
    return preferences()->value(schemeKey, QStringLiteral("https")).toString();
}

} // namespace Tailnet
