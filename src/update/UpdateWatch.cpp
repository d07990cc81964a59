// The installed-update watch and the restart as the new version.
#include "update/UpdateFlow.h"

#include "platform/Desktop.h"
#include "platform/Locations.h"
#include "platform/Waiting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <memory>
#include <unistd.h>

void UpdateFlow::endUpdateWatch()
{
    if (watchTimer) {
        watchTimer->stop();
        watchTimer->deleteLater();
        watchTimer = nullptr;
    }
    expected.reset();
}

void UpdateFlow::watchInstalledUpdate(const QString& version, std::chrono::milliseconds duration)
{
    endUpdateWatch();
    probeRunning = false;
    expected = version;
    const QDeadlineTimer deadline(duration);

    auto* watch = new QTimer(this);
    watch->setInterval(setup.tick);
    // Lets the system bundle the wake-ups; the closest Qt has to a 0.4 s tolerance.
    watch->setTimerType(Qt::CoarseTimer);
    watchTimer = watch;

    // Both probes: the package record and the installed app, on a low-priority thread.
    auto probe = [this, version] {
        auto found = std::make_shared<std::pair<std::optional<QString>, std::optional<QString>>>();
        const PlatformProfile platform = setup.platform;
        QThread* worker = QThread::create([platform, found] {
            found->first = Update::installedReceiptVersion(platform);
            found->second = Update::installedApplicationVersion(platform);
        });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // Delivered on the main thread, and dropped if the flow is gone by then.
        connect(worker, &QThread::finished, this, [this, version, found] {
            probeRunning = false;
            if (expected != version || found->first != version || found->second != version)
                return;
            endUpdateWatch();
            progress.show(this, QStringLiteral("Обновление установлено — перезапускаю сервер…"));
            relaunchInstalledApplication();
        });
        worker->start(QThread::LowPriority);
    };

    connect(watch, &QTimer::timeout, this, [this, watch, version, deadline, probe] {
        if (!deadline.hasExpired()) {
            if (!probeRunning) {
                probeRunning = true;
                probe();
            }
            return;
        }
        // The installer was cancelled or installed something else: end without a word.
        watch->stop();
        watch->deleteLater();
        if (watchTimer == watch)
            watchTimer = nullptr;
        if (expected == version)
            expected.reset();
    });
    watch->start();
}

void UpdateFlow::relaunchInstalledApplication()
{
    const PlatformProfile& platform = setup.platform;
    QProcess shell;
    shell.setProgram(platform.interpreter);
    shell.setArguments({QStringLiteral("-c"),
                        platform.relaunchScript(QCoreApplication::applicationPid(), ::getuid(),
                                                Locations::current().agentLabel)});
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.setWorkingDirectory(QStringLiteral("/"));
    // Detached: it outlives this process and starts the new version once it is gone.
    if (shell.startDetached()) {
        QCoreApplication::quit();
        return;
    }
    progress.hide(this);
    ui.alert({QStringLiteral("Обновление установлено"),
              QStringLiteral("Не удалось перезапустить сервер автоматически. Откройте Korvela Server из %1.")
                  .arg(platform.applicationsPlace),
              {QStringLiteral("Понятно")}});
}
