// The installed-update watch and the restart as the new version.
#include "app/AppDelegate.h"

#include "platform/Locations.h"
#include "platform/Desktop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <memory>
#include <unistd.h>

std::optional<QString> AppDelegate::installedReceiptVersion(const PlatformProfile& platform)
{
    return Update::installedReceiptVersion(platform);
}

std::optional<QString> AppDelegate::installedApplicationVersion(const PlatformProfile& platform)
{
    return Update::installedApplicationVersion(platform);
}

void AppDelegate::endUpdateWatch()
{
    if (updateWatch) {
        updateWatch->stop();
        updateWatch->deleteLater();
        updateWatch = nullptr;
    }
    expectedUpdateVersion.reset();
}

void AppDelegate::watchInstalledUpdate(const QString& version, std::chrono::milliseconds duration)
{
    endUpdateWatch();
    updateProbeRunning = false;
    expectedUpdateVersion = version;
    const QDeadlineTimer deadline(duration);

    auto* watch = new QTimer(this);
    watch->setInterval(updateSetup.tick);
    // Lets the system bundle the wake-ups; the closest Qt has to a 0.4 s tolerance.
    watch->setTimerType(Qt::CoarseTimer);
    updateWatch = watch;

    // Both probes: the package record and the installed app, on a low-priority thread.
    auto probe = [this, version] {
        auto found = std::make_shared<std::pair<std::optional<QString>, std::optional<QString>>>();
        const PlatformProfile platform = updateSetup.platform;
        QThread* worker = QThread::create([platform, found] {
            found->first = installedReceiptVersion(platform);
            found->second = installedApplicationVersion(platform);
        });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // Delivered on the main thread, and dropped if the delegate is gone by then.
        connect(worker, &QThread::finished, this, [this, version, found] {
            updateProbeRunning = false;
            if (expectedUpdateVersion != version || found->first != version || found->second != version)
                return;
            endUpdateWatch();
            progress.show(QStringLiteral("Обновление установлено — перезапускаю сервер…"));
            relaunchInstalledApplication();
        });
        worker->start(QThread::LowPriority);
    };

    connect(watch, &QTimer::timeout, this, [this, watch, version, deadline, probe] {
        if (!deadline.hasExpired()) {
            if (!updateProbeRunning) {
                updateProbeRunning = true;
                probe();
            }
            return;
        }
        // The installer was cancelled or installed something else: end without a word.
        watch->stop();
        watch->deleteLater();
        if (updateWatch == watch)
            updateWatch = nullptr;
        if (expectedUpdateVersion == version)
            expectedUpdateVersion.reset();
    });
    watch->start();
}

void AppDelegate::relaunchInstalledApplication()
{
    const PlatformProfile& platform = updateSetup.platform;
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
        quit();
        return;
    }
    progress.hide();
    ui.alert({QStringLiteral("Обновление установлено"),
              QStringLiteral("Не удалось перезапустить сервер автоматически. Откройте Korvela Server из %1.")
                  .arg(platform.applicationsPlace),
              {QStringLiteral("Понятно")}});
}
