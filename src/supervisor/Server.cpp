#include "supervisor/Server.h"

#include "platform/Locations.h"
#include "platform/BoundedWait.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/ProcessGroup.h"
#include "platform/Programs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
constexpr auto groupPollInterval = 100ms;
// After the kill signal the kernel ends the group at once; this only bounds a wait
// that should never be needed.
constexpr auto afterKill = 3s;

// The mark of the run that the record names; none when there is no record, or one
// without a mark (an older version wrote pid and start time alone, which cannot tell our
// process from one that got the same number later).
std::optional<QByteArray> recordedMark()
{
    QFile file(Server::recordFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = file.read(200).simplified().split(' ');
    if (fields.size() != 3 || !ProcessGroup::isMark(fields.at(2)))
        return std::nullopt;
    return fields.at(2);
}

void writeRecord(const ProcessGroup::Run& run)
{
    writeFileAtomically(Server::recordFile(),
                        QByteArray::number(run.group) + ' ' + QByteArray::number(run.start) + ' ' + run.mark + '\n', 0600);
}

} // namespace

Server::Server(QObject* parent)
    : QObject(parent)
{
    killTimer.setSingleShot(true);
    connect(&killTimer, &QTimer::timeout, this, [this] { ProcessGroup::signal(run, SIGKILL); });
    groupPoll.setInterval(groupPollInterval);
    connect(&groupPoll, &QTimer::timeout, this, &Server::checkGroup);
    leftoverPoll.setInterval(groupPollInterval);
    connect(&leftoverPoll, &QTimer::timeout, this, &Server::checkLeftovers);
    restartTimer.setSingleShot(true);
    // Never before the pause is over: a coarse timer may fire a little early.
    restartTimer.setTimerType(Qt::PreciseTimer);
    connect(&restartTimer, &QTimer::timeout, this, &Server::restartAfterFailure);
}

std::optional<std::chrono::milliseconds> Server::Restarts::pause(int recent) const
{
    if (recent >= most)
        return std::nullopt;
    std::chrono::milliseconds pause = firstPause;
    for (int i = 0; i < recent && pause < longestPause; ++i)
        pause *= 2;
    return std::min(pause, longestPause);
}

Server::~Server()
{
    // Never leave a backend behind, even when the owner forgot to stop it.
    stoppingOnPurpose = true;
    if (run.group > 0)
        ProcessGroup::signal(run, SIGKILL);
    if (running())
        child->waitForFinished(2000);
    if (run.group > 0 && ProcessGroup::living(run).isEmpty())
        QFile::remove(recordFile());
    dismissWatchdog();
    // Dismissed watchdogs end at once; wait for them so none is left unreaped.
    for (QProcess* dog : findChildren<QProcess*>())
        if (dog != child)
            dog->waitForFinished(2000);
}

QString Server::recordFile()
{
    return QDir(Locations::current().dataFolder).filePath(QStringLiteral("backend.pid"));
}

bool Server::running() const
{
    return child && child->state() != QProcess::NotRunning;
}

namespace {
QString interpreterPath()
{
    return QDir(Locations::current().resourcesFolder).filePath(QStringLiteral("python/bin/python3"));
}
} // namespace

void Server::start()
{
    // A second start while leftovers end (a click meanwhile) adds nothing.
    if (running() || stopInProgress || startInProgress)
        return;
    forgetRestarts();
    beginStart();
}

void Server::forgetRestarts()
{
    restartTimer.stop();
    recentRestarts.clear();
    restartedAt.reset();
}

void Server::restartAfterFailure()
{
    if (running() || stopInProgress || startInProgress)
        return;
    recentRestarts.push_back(std::chrono::steady_clock::now());
    restartedAt = QDateTime::currentDateTime();
    beginStart();
}

void Server::beginStart()
{
    failureText.reset();

    const QFileInfo interpreterInfo(interpreterPath());
    if (!interpreterInfo.isFile() || !interpreterInfo.isExecutable()) {
        failureText = QStringLiteral("Внутренние компоненты не найдены: сборка неполная");
        return;
    }

    // Ending what an earlier run left may take its grace period: the app goes on
    // meanwhile and the launch follows.
    startInProgress = true;
    if (!endLeftovers())
        launch();
}

void Server::launch()
{
    startInProgress = false;
    const Locations& where = Locations::current();
    const QString interpreter = interpreterPath();
    const QString backend = QDir(where.resourcesFolder).filePath(QStringLiteral("backend"));

    // The backend keeps its password, database and log here: the user's alone.
    where.makeDataPrivate();
    setAsideLargeLog(where.logFile, logLimit);
    const std::optional<qint64> logSize = createPrivately(where.logFile);
    const bool logUsable = logSize.has_value();
    // This run's reason is looked for only in what this run writes.
    logStart = logSize.value_or(-1);

    auto* next = new QProcess(this);
    next->setProgram(interpreter);
    next->setArguments({QStringLiteral("-m"), QStringLiteral("app.native.boot")});
    next->setWorkingDirectory(backend);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), backend);
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVRINE_RESOURCES"), where.resourcesFolder);
    env.insert(QStringLiteral("TAVRINE_PORT"), QString::number(where.serverPort));
    // Everything the backend starts inherits the mark, also what leaves its group.
    const QByteArray mark = ProcessGroup::newMark();
    env.insert(QString::fromLatin1(ProcessGroup::markVariable), QString::fromLatin1(mark));
    next->setProcessEnvironment(env);
    if (logUsable) {
        next->setProcessChannelMode(QProcess::MergedChannels);
        next->setStandardOutputFile(where.logFile, QIODevice::Append);
    } else {
        next->setProcessChannelMode(QProcess::ForwardedChannels);
    }

    const pid_t parent = ::getpid();
    // A group of its own: every stop reaches whatever the backend forks. Should the app die
    // without its shutdown, the watchdog ends the run.
    next->setChildProcessModifier([parent] { ProcessGroup::becomeLeaderEndedWith(parent); });

    // Queued through the QObject context: dropped once this Server is gone.
    connect(next, &QProcess::finished, this, [this, next](int exitCode, QProcess::ExitStatus) {
        onFinished(next, exitCode);
    });

    stoppingOnPurpose = false;
    next->start();
    if (!next->waitForStarted()) {
        failureText = QStringLiteral("Сервер не запущен: %1").arg(next->errorString());
        next->deleteLater();
        return;
    }
    if (child)
        child->deleteLater();
    child = next;
    const auto pid = static_cast<pid_t>(next->processId());
    run = ProcessGroup::Run{pid, ProcessGroup::startTime(pid).value_or(0), mark};
    writeRecord(run);
    startWatchdog();
}

void Server::startWatchdog()
{
    auto* dog = new QProcess(this);
    dog->setProgram(QString::fromLatin1(Programs::shell));
    const qint64 seconds = std::max<qint64>(1, (grace.count() + 999) / 1000);
    dog->setArguments(ProcessGroup::watchdogArguments(run, seconds));
    dog->setStandardOutputFile(QProcess::nullDevice());
    dog->setStandardErrorFile(QProcess::nullDevice());
    // Its own group, so the backend's signals and the terminal's never reach it.
    dog->setChildProcessModifier([] { ProcessGroup::becomeLeader(); });
    connect(dog, &QProcess::finished, dog, &QObject::deleteLater);
    dog->start();
    watchdog = dog;
}

void Server::dismissWatchdog()
{
    if (!watchdog)
        return;
    if (watchdog->state() != QProcess::NotRunning) {
        watchdog->write("\n");
        watchdog->closeWriteChannel();
    }
    watchdog = nullptr; // deletes itself once it has ended
}

bool Server::endLeftovers()
{
    if (run.group > 0) {
        // Our backend ended by itself and its run is still ending: the kill signal now.
        ProcessGroup::signal(run, SIGKILL);
        leftover = Leftover{run, true, true, QDeadlineTimer(afterKill)};
    } else {
        // A run that died without its stop. Only processes that carry its mark are ours:
        // a pid and a start time may name someone else's process by now (numbers come round
        // again, after a reboot too), and so may the group they name.
        const std::optional<QByteArray> mark = recordedMark();
        const ProcessGroup::Run dead{0, 0, mark.value_or(QByteArray())};
        if (!mark || ProcessGroup::living(dead).isEmpty()) {
            QFile::remove(recordFile());
            return false;
        }
        ProcessGroup::terminate(dead);
        leftover = Leftover{dead, false, false, QDeadlineTimer(grace)};
    }
    leftoverPoll.start();
    return true;
}

void Server::checkLeftovers()
{
    if (!leftover) {
        leftoverPoll.stop();
        return;
    }
    const bool gone = (!leftover->own || !running()) && ProcessGroup::living(leftover->run).isEmpty();
    if (!gone && !leftover->deadline.hasExpired())
        return;
    if (!gone && !leftover->killed) {
        ProcessGroup::signal(leftover->run, SIGKILL);
        leftover->killed = true;
        leftover->deadline = QDeadlineTimer(afterKill);
        return;
    }
    // Gone, or not even the kill signal ended it (a process stuck in the kernel): the
    // launch does not wait any longer.
    leftoverPoll.stop();
    const bool own = leftover->own;
    leftover.reset();
    if (own)
        groupGone();
    else
        QFile::remove(recordFile());
    if (startInProgress)
        launch();
}

void Server::onFinished(QProcess* ended, int status)
{
    if (ended != child)
        return;
    if (stoppingOnPurpose) {
        checkGroup();
        return;
    }
    isHealthy = false;
    // Without a log there is nothing to look at: say so instead of pointing at it.
    failureText = logStart >= 0 ? explain(status, logStart)
                                : QStringLiteral("Сервер остановлен (код %1). Журнал не записался: проверьте папку с данными").arg(status);
    // Whatever it forked goes with it, so the port is free for the next start.
    endGroup(grace);
    // Started again after a pause that grows with each recent restart; the next start
    // ends what is left of this run first.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(recentRestarts, [&](auto at) { return now - at >= restarts.window; });
    if (const auto pause = restarts.pause(int(recentRestarts.size())))
        restartTimer.start(*pause);
    emit endedByItself();
}

void Server::endGroup(std::chrono::milliseconds limit)
{
    if (run.group <= 0 || groupPoll.isActive())
        return;
    ProcessGroup::terminate(run);
    killTimer.start(limit);
    groupPoll.start();
    checkGroup();
}

void Server::checkGroup()
{
    if (run.group > 0 && (running() || !ProcessGroup::living(run).isEmpty()))
        return;
    groupGone();
}

void Server::groupGone()
{
    killTimer.stop();
    groupPoll.stop();
    if (run.group > 0) {
        QFile::remove(recordFile());
        dismissWatchdog();
    }
    run = {};
    if (!stopInProgress)
        return;
    stopInProgress = false;
    if (child)
        child->deleteLater();
    child = nullptr;
    isHealthy = false;
    emit stopped();
}

void Server::beginStop()
{
    beginStop(grace);
}

void Server::beginStop(std::chrono::milliseconds limit)
{
    // A launch still waiting for leftovers is called off; they go on ending. So is a
    // restart: the user's stop stands.
    startInProgress = false;
    forgetRestarts();
    stoppingOnPurpose = true;
    if (stopInProgress)
        return;
    if (!running() && run.group <= 0) {
        if (child)
            child->deleteLater();
        child = nullptr;
        emit stopped();
        return;
    }
    stopInProgress = true;
    // A cleanup already under way keeps its deadline.
    if (groupPoll.isActive())
        return;
    endGroup(limit);
}

void Server::stop()
{
    stop(grace);
}

void Server::stop(std::chrono::milliseconds limit)
{
    beginStop(limit);
    if (!stopInProgress)
        return;
    BoundedWait wait(limit + afterKill);
    connect(this, &Server::stopped, &wait, &BoundedWait::finish);
    if (stopInProgress)
        wait.exec();
    if (stopInProgress) {
        // Not even the kill signal ended it (a process stuck in the kernel): the app does
        // not wait any longer.
        ProcessGroup::signal(run, SIGKILL);
        groupGone();
    }
}

void Server::checkHealth(std::function<void(bool)> done)
{
    fetchStatus(Locations::current().serverEndpoint(QStringLiteral("health")), 2000, this,
                [this, done = std::move(done)](int status) {
                    isHealthy = status == 200;
                    if (done)
                        done(isHealthy);
                });
}

QString Server::explain(int status, qint64 logStart)
{
    const QString tail = readLogTail(Locations::current().logFile, logStart, 4000);
    if (tail.toLower().contains(QLatin1String("address already in use")))
        return QStringLiteral("Порт %1 занят: возможно, сервер уже запущен").arg(Locations::current().serverPort);
    if (tail.contains(QLatin1String("could not access file")) || tail.contains(QLatin1String("PANIC")))
        return QStringLiteral("База данных не открылась. См. журнал");
    return QStringLiteral("Сервер остановлен (код %1). См. журнал").arg(status);
}
