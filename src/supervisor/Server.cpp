#include "supervisor/Server.h"

#include "app/Locations.h"
#include "platform/BoundedWait.h"
#include "platform/Files.h"
#include "platform/Http.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#include <unistd.h>
#endif

Server::Server(QObject* parent)
    : QObject(parent)
{
}

Server::~Server()
{
    // Never leave a backend behind, even when the owner forgot to stop it.
    if (running()) {
        stoppingOnPurpose = true;
        child->kill();
        child->waitForFinished(2000);
    }
}

bool Server::running() const
{
    return child && child->state() != QProcess::NotRunning;
}

void Server::start()
{
    if (running())
        return;
    failureText.reset();

    const Locations& where = Locations::current();
    const QDir resources(where.resourcesFolder);
    const QString interpreter = resources.filePath(QStringLiteral("python/bin/python3"));
    const QString backend = resources.filePath(QStringLiteral("backend"));

    const QFileInfo interpreterInfo(interpreter);
    if (!interpreterInfo.isFile() || !interpreterInfo.isExecutable()) {
        failureText = QStringLiteral("Внутренние компоненты не найдены: сборка неполная");
        return;
    }

    QDir().mkpath(QFileInfo(where.logFile).absolutePath());
    QFile log(where.logFile);
    const bool logUsable = log.open(QIODevice::Append);
    log.close();

    auto* next = new QProcess(this);
    next->setProgram(interpreter);
    next->setArguments({QStringLiteral("-m"), QStringLiteral("app.native.boot")});
    next->setWorkingDirectory(backend);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), backend);
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVRINE_RESOURCES"), where.resourcesFolder);
    env.insert(QStringLiteral("TAVRINE_PORT"), QString::number(where.serverPort));
    next->setProcessEnvironment(env);
    if (logUsable) {
        next->setProcessChannelMode(QProcess::MergedChannels);
        next->setStandardOutputFile(where.logFile, QIODevice::Append);
    } else {
        next->setProcessChannelMode(QProcess::ForwardedChannels);
    }

#ifdef Q_OS_LINUX
    // Should the app die without its shutdown (a crash, a lost display), the backend is
    // told to end too instead of running on unsupervised.
    const pid_t parent = ::getpid();
    next->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::raise(SIGTERM);
    });
#endif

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
}

void Server::onFinished(QProcess* ended, int status)
{
    if (stoppingOnPurpose || ended != child)
        return;
    isHealthy = false;
    failureText = explain(status);
    emit endedByItself();
}

void Server::stop(std::chrono::milliseconds grace)
{
    stoppingOnPurpose = true;
    if (!running()) {
        if (child)
            child->deleteLater();
        child = nullptr;
        return;
    }
    QProcess* process = child;
    BoundedWait wait(grace);
    connect(process, &QProcess::finished, &wait, &BoundedWait::finish);
    process->terminate();
    if (process->state() != QProcess::NotRunning)
        wait.exec();
    if (process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        // Reap it so no zombie stays; a killed process ends at once.
        process->waitForFinished(2000);
    }
    process->deleteLater();
    child = nullptr;
    isHealthy = false;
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

QString Server::explain(int status)
{
    const QString log = readUtf8File(Locations::current().logFile).value_or(QString());
    const QString tail = log.right(4000);
    if (tail.toLower().contains(QLatin1String("address already in use")))
        return QStringLiteral("Порт %1 занят: возможно, сервер уже запущен").arg(Locations::current().serverPort);
    if (tail.contains(QLatin1String("could not access file")) || tail.contains(QLatin1String("PANIC")))
        return QStringLiteral("База данных не открылась. См. журнал");
    return QStringLiteral("Сервер остановлен (код %1). См. журнал").arg(status);
}
