#include "TailscaleDouble.h"

#include "TestHome.h"
#include "platform/Files.h"
#include "tailnet/Tailnet.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The process's command line, as the kernel shows it ("" when gone or not Linux).
QByteArray commandLine(qint64 pid)
{
    QByteArray line = fileBytes(QStringLiteral("/proc/%1/cmdline").arg(pid));
    line.replace('\0', ' ');
    return line;
}
} // namespace

TailscaleDouble::TailscaleDouble()
{
    setControl(QJsonObject{});
    copyScript(QStringLiteral("tailscale"), QDir(toolsFolder()).filePath(QStringLiteral("tailscale")));
    copyScript(QStringLiteral("tailscaled"), QDir(toolsFolder()).filePath(QStringLiteral("tailscaled")));
    useInstalledPaths({});
}

TailscaleDouble::~TailscaleDouble()
{
    endLeftovers();
    Tailnet::testing::setInstalledPaths(std::nullopt);
}

QString TailscaleDouble::path(const QString& relative) const
{
    return dir.filePath(relative);
}

QString TailscaleDouble::resources() const
{
    return path(QStringLiteral("resources"));
}

QString TailscaleDouble::toolsFolder() const
{
    return path(QStringLiteral("resources/tailscale"));
}

QString TailscaleDouble::installClient(const QString& target) const
{
    return copyScript(QStringLiteral("tailscale"), target);
}

void TailscaleDouble::useInstalledPaths(const QStringList& paths)
{
    Tailnet::testing::setInstalledPaths(paths);
}

QString TailscaleDouble::useInstalledClient()
{
    const QString client = installClient(path(QStringLiteral("bin/tailscale")));
    useInstalledPaths({client});
    return client;
}

QString TailscaleDouble::copyScript(const QString& name, const QString& target) const
{
    // Each copy is told where the shared control file is, so every copy (resources,
    // installed clients) reads the same state and writes the same log.
    QByteArray text = fileBytes(QDir(QString::fromUtf8(KORVELA_TEST_SUPPORT_DIR)).filePath(name));
    const QByteArray control = QJsonDocument(QJsonArray{path(QStringLiteral("control.json"))})
                                   .toJson(QJsonDocument::Compact)
                                   .mid(1)
                                   .chopped(1);
    text.replace("\nCONTROL_FILE = None\n", "\nCONTROL_FILE = " + control + "\n");
    // The system's interpreter, without site packages or the user's environment: a call
    // then starts in a few milliseconds rather than going through a version-manager shim.
    if (text.startsWith("#!")) {
        const qsizetype firstLine = text.indexOf('\n');
        text.replace(0, firstLine, "#!" + QByteArray(KORVELA_TEST_PYTHON) + " -SI");
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    writeFileAtomically(target, text, 0755);
    return target;
}

QJsonObject TailscaleDouble::control() const
{
    return QJsonDocument::fromJson(fileBytes(path(QStringLiteral("control.json")))).object();
}

void TailscaleDouble::changeControl(const std::function<void(QJsonObject&)>& change)
{
    // The doubles change the file too (logout, joining, scripted answers used up), under
    // the same lock.
    const QByteArray lockPath = QFile::encodeName(path(QStringLiteral("control.json.lock")));
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    QJsonObject c = control();
    change(c);
    writeFileAtomically(path(QStringLiteral("control.json")), QJsonDocument(c).toJson(), 0644);
    if (lock >= 0)
        ::close(lock);
}

void TailscaleDouble::setControl(const QJsonObject& control)
{
    changeControl([&](QJsonObject& c) { c = control; });
}

void TailscaleDouble::set(const QString& key, const QJsonValue& value)
{
    changeControl([&](QJsonObject& c) { c.insert(key, value); });
}

void TailscaleDouble::script(const QString& command, const QJsonValue& answers)
{
    changeControl([&](QJsonObject& c) {
        QJsonObject commands = c.value(QLatin1String("commands")).toObject();
        commands.insert(command, answers);
        c.insert(QStringLiteral("commands"), commands);
    });
}

QList<QJsonObject> TailscaleDouble::calls() const
{
    QList<QJsonObject> entries;
    for (const QByteArray& line : fileBytes(path(QStringLiteral("calls.jsonl"))).split('\n')) {
        if (!line.trimmed().isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

QList<QStringList> TailscaleDouble::toolCalls() const
{
    QList<QStringList> result;
    for (const QJsonObject& entry : calls()) {
        if (entry.value(QLatin1String("tool")).toString() != QLatin1String("tailscale"))
            continue;
        QStringList args;
        for (const QJsonValue& arg : entry.value(QLatin1String("args")).toArray())
            args.append(arg.toString());
        result.append(args);
    }
    return result;
}

QList<qint64> TailscaleDouble::daemonPids() const
{
    QList<qint64> pids;
    for (const QJsonObject& entry : calls()) {
        if (entry.value(QLatin1String("tool")).toString() == QLatin1String("tailscaled"))
            pids.append(entry.value(QLatin1String("pid")).toInteger());
    }
    return pids;
}

bool TailscaleDouble::alive(qint64 pid)
{
    int raw = 0;
    const pid_t waited = ::waitpid(pid_t(pid), &raw, WNOHANG);
    if (waited == pid_t(pid))
        return false;
    if (waited == 0)
        return true;
    // Not our child: running unless gone or a zombie waiting for its own parent.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

bool TailscaleDouble::waitGone(qint64 pid, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (alive(pid)) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

bool TailscaleDouble::waitForFile(const QString& path, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!QFileInfo::exists(path)) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

void TailscaleDouble::endLeftovers()
{
    // Only processes that still run one of this double's copies are touched.
    const QByteArray mine = QFile::encodeName(dir.path());
    for (const QJsonObject& entry : calls()) {
        const qint64 pid = entry.value(QLatin1String("pid")).toInteger();
        if (pid <= 0 || !alive(pid) || !commandLine(pid).contains(mine))
            continue;
        ::kill(pid_t(pid), SIGTERM);
        if (!waitGone(pid, 2000)) {
            ::kill(pid_t(pid), SIGKILL);
            waitGone(pid, 2000);
        }
    }
}

bool TailscaleDouble::drainQueue()
{
    QObject receiver;
    bool done = false;
    Tailnet::async(&receiver, [] {}, [&done] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 20000);
}
