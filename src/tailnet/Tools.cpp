#include "tailnet/Tailnet.h"

#include "platform/Locations.h"
#include "platform/Files.h"
#include "platform/PlatformProfile.h"
#include "tailnet/Process.h"

#include <QDir>
#include <QFile>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Tailnet {
namespace {
std::mutex overrideLock;
std::optional<QStringList> installedOverride;

// Tested afresh on every call, so installing or removing the client takes effect at once.
bool isExecutableFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    return ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(native.constData(), X_OK) == 0;
}

QString inData(const char* relative)
{
    return QDir(Locations::current().dataFolder).filePath(QString::fromLatin1(relative));
}
} // namespace

// Both follow the data folder, which main() fixes once at start-up.
QString stateFile()
{
    return inData("tailscale/state");
}

QString socketFile()
{
    return inData("tailscale/socket");
}

std::optional<QString> resourceTools()
{
    const QString resources = Locations::current().resourcesFolder;
    if (resources.isEmpty())
        return std::nullopt;
    const QString folder = QDir(resources).filePath(QStringLiteral("tailscale"));
    if (!isExecutableFile(QDir(folder).filePath(QStringLiteral("tailscaled"))))
        return std::nullopt;
    return folder;
}

QStringList installed()
{
    {
        const std::lock_guard lock(overrideLock);
        if (installedOverride)
            return *installedOverride;
    }
    return PlatformProfile::running().installedTailscalePaths;
}

std::optional<QString> external()
{
    for (const QString& path : installed()) {
        if (isExecutableFile(path))
            return path;
    }
    return std::nullopt;
}

std::optional<QString> cli()
{
    if (auto client = external())
        return client;
    if (auto tools = resourceTools())
        return QDir(*tools).filePath(QStringLiteral("tailscale"));
    return std::nullopt;
}

QStringList socketArguments()
{
    if (external())
        return {};
    return {QStringLiteral("--socket"), socketFile()};
}

namespace detail {
std::optional<Invocation> invocation(const QStringList& args)
{
    // One look at the installed client decides both the program and the socket arguments.
    if (auto client = external())
        return Invocation{*client, args};
    if (auto tools = resourceTools())
        return Invocation{QDir(*tools).filePath(QStringLiteral("tailscale")),
                          QStringList{QStringLiteral("--socket"), socketFile()} + args};
    return std::nullopt;
}
} // namespace detail

Result run(const QStringList& args, int timeoutSeconds, const Enough& enough)
{
    const std::optional<detail::Invocation> call = detail::invocation(args);
    if (!call)
        return {127, QString(), QString()};

    // A tool that ignores the termination signal is killed this long after it.
    constexpr std::chrono::milliseconds killGrace{3000};
    const auto limit = std::chrono::milliseconds(qMax(0, timeoutSeconds) * 1000LL);
    detail::Chunks watch;
    QByteArray soFar;
    if (enough) {
        watch = [&](const QByteArray& chunk, bool) {
            soFar += chunk;
            // A piece may end inside a character; the next one completes it.
            return enough(QString::fromUtf8(soFar));
        };
    }
    const detail::Outcome outcome =
        detail::execute(call->program, call->arguments, limit, killGrace, detail::Output::Collect, watch);
    if (!outcome.started)
        return {127, QString(), QString()};
    return {outcome.status, decodeUtf8(outcome.output).value_or(QString()),
            decodeUtf8(outcome.standardOutput).value_or(QString())};
}

bool accessDenied(const QString& output)
{
    return output.contains(QLatin1String("Access denied"), Qt::CaseInsensitive);
}

QString toolText(const QString& output)
{
    QStringList kept;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (!line.trimmed().startsWith(QLatin1String("Warning: client version")))
            kept << line;
    }
    return kept.join(QLatin1Char('\n')).trimmed();
}

QString toolFailure(const QString& what, const QString& output)
{
    // Enough for any real refusal; a tool that pours out pages is not read to the end.
    constexpr qsizetype mostShown = 1500;
    QString said = toolText(output);
    if (said.isEmpty())
        return what;
    if (said.size() > mostShown)
        said = said.left(mostShown).trimmed() + QChar(0x2026);
    return what + QStringLiteral("\n\n") + said;
}

namespace testing {
void setInstalledPaths(std::optional<QStringList> paths)
{
    const std::lock_guard lock(overrideLock);
    installedOverride = std::move(paths);
}
} // namespace testing

} // namespace Tailnet
