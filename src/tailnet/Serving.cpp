#include "tailnet/Tailnet.h"

#include "app/Locations.h"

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

// Refusals that mean "no HTTPS here" rather than "no publishing at all".
bool httpsUnavailable(const QString& output)
{
    const QString lower = output.toLower();
    for (const char* keyword : {"cert", "tls", "https", "not implemented", "501", "not supported"}) {
        if (lower.contains(QLatin1String(keyword)))
            return true;
    }
    return false;
}
} // namespace

std::optional<QString> startServing()
{
    const QString target = localTarget();
    const Result https = run({QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--https=443"), target}, 120);
    if (https.status == 0) {
        remember(QStringLiteral("https"));
        return std::nullopt;
    }
    if (httpsUnavailable(https.output)) {
        const Result http = run({QStringLiteral("serve"), QStringLiteral("--bg"), QStringLiteral("--http=80"), target}, 60);
        if (http.status == 0) {
            remember(QStringLiteral("http"));
            return std::nullopt;
        }
    }
    // The HTTPS refusal is what the user has to act on (enable publishing, certificates).
    if (!https.output.isEmpty())
        return https.output;
    return QStringLiteral("Команда завершилась с ошибкой");
}

void stopServing()
{
    run({QStringLiteral("serve"), QStringLiteral("--https=443"), QStringLiteral("off")});
    run({QStringLiteral("serve"), QStringLiteral("--http=80"), QStringLiteral("off")});
}

QString scheme()
{
    return preferences()->value(schemeKey, QStringLiteral("https")).toString();
}

} // namespace Tailnet
