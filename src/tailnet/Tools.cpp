#include "tailnet/Tailnet.h"

#include "platform/Locations.h"
#include "platform/PlainText.h"
#include "platform/PlatformProfile.h"
#include "tailnet/Process.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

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

// One stream's text as its pieces arrive, each byte decoded once: a character split
// between two pieces waits for the rest of it.
class StreamText {
public:
    // The text `piece` completes; bytes that are not UTF-8 come out as U+FFFD and
    // spoil valid().
    QString take(QByteArrayView piece)
    {
        QByteArray joined;
        if (!pending.isEmpty()) {
            joined = pending;
            joined += piece;
            piece = joined;
        }
        const qsizetype cut = completeUpTo(piece);
        QString text = decoder.decode(piece.first(cut));
        broken = broken || decoder.hasError();
        pending = piece.sliced(cut).toByteArray();
        return text;
    }
    bool valid() const { return !broken && pending.isEmpty(); }

private:
    // Where the last whole character of `bytes` ends: an unfinished sequence at the end
    // (at most three bytes) is held back.
    static qsizetype completeUpTo(QByteArrayView bytes)
    {
        const qsizetype size = bytes.size();
        for (qsizetype i = size - 1; i >= 0 && i >= size - 3; --i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if ((byte & 0xC0) == 0x80)
                continue;  // a continuation byte: its lead is further back
            const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return size - i < length ? i : size;
        }
        return size;
    }

    // Only whole characters reach it, so its state is just the byte order mark it drops
    // at the start of the stream.
    QStringDecoder decoder{QStringDecoder::Utf8};
    QByteArray pending;
    bool broken = false;
};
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
    // Both texts grow as the pieces come, so nothing is decoded twice and `enough` sees
    // the output so far without reading it all again.
    StreamText streams[2];  // standard output, standard error
    Result result{0, QString(), QString()};
    const detail::Chunks watch = [&](const QByteArray& chunk, bool standardError) {
        const QString text = streams[standardError ? 1 : 0].take(chunk);
        result.output += text;
        if (!standardError)
            result.standardOutput += text;
        return enough && enough(result.output);
    };
    const detail::Outcome outcome =
        detail::execute(call->program, call->arguments, limit, killGrace, detail::Output::Read, watch);
    if (!outcome.started)
        return {127, QString(), QString()};
    // Far more than any sound answer: a failure, and nothing of it is parsed.
    if (outcome.overflowed)
        return {-1, QString(), QString()};
    result.status = outcome.status;
    if (!streams[0].valid())
        result.standardOutput.clear();
    if (!streams[0].valid() || !streams[1].valid())
        result.output.clear();
    return result;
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
    // Escape sequences, stray controls and direction overrides would show as boxes or
    // turn the line around in the alert.
    QString said = plainText(toolText(output)).trimmed();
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
