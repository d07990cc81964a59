#pragma once

#include "update/Update.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>
#include <variant>

class Desktop;
class QTimer;
class Waiting;
struct Alert;
struct Release;
namespace Update {
class PackageDownload;
}

// "Проверить обновление…": asks the update server, offers a newer release, downloads and
// verifies its package, hands it to the installer, then watches for the installed
// version and restarts as it. Main thread only.
class UpdateFlow : public QObject {
    Q_OBJECT
public:
    // `setup` says where updates come from and how an installed one is recognised; tests
    // point it at doubles.
    UpdateFlow(Desktop& desktop, Waiting& waiting, Update::Setup setup = Update::Setup::production(),
               QObject* parent = nullptr);
    ~UpdateFlow() override;

    // Menu action: asks the update server for its release manifest and offers it. While
    // a package downloads, it only brings the progress window forward.
    void checkUpdate();
    // Downloads and verifies the release's package, saves it in Downloads and hands it
    // to the desktop's installer; then watches for the installed version.
    void download(const Release& release);
    // Watches (every `Setup::tick`, at most `duration`) until both the package record
    // and the installed app show `version`, then restarts as that version.
    void watchInstalledUpdate(const QString& version, std::chrono::milliseconds duration = Update::watchDuration);
    // Starts the restart script and quits, or says that it could not.
    void relaunchInstalledApplication();
    // Ends the watch without a word.
    void endUpdateWatch();
    // Temporary files of a package download that a crash interrupted (start-up).
    void removeLeftovers() const;
    // Ends the watch and cancels a package download; nothing is shown afterwards.
    void shutDown();

    // The running watch's timer (a new watch has a new one), none when no watch runs.
    const QTimer* currentWatch() const { return watchTimer; }
    const std::optional<QString>& expectedVersion() const { return expected; }

private:
    // With release keys, the manifest counts only once one of them signed its exact bytes.
    void checkSignature(const QByteArray& manifest);
    // Ends the check: the manifest's answer (up to date, an offer), or the failure shown.
    void answer(const std::variant<QByteArray, Alert>& outcome);

    Desktop& ui;
    Waiting& progress;
    const Update::Setup setup;
    // The package download under way, if any, and what the window last said about it.
    QPointer<Update::PackageDownload> packageDownload;
    QString status;
    // The server is being asked, or its offer is on screen: a second check waits for it.
    bool asking = false;
    QTimer* watchTimer = nullptr;
    bool probeRunning = false;
    std::optional<QString> expected;
    bool finished = false;
};
