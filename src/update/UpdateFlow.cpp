// The update check and the package download.
#include "update/UpdateFlow.h"

#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/Waiting.h"
#include "update/PackageDownload.h"
#include "update/Release.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>

#include <cerrno>
#include <utility>

namespace {
const QString understood = QStringLiteral("Понятно");
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr qint64 manifestLimit = 1 << 20;
// A signature's text is 88 characters; the rest leaves room for line ends and spaces.
constexpr qint64 signatureLimit = 1024;

Alert notice(const QString& title, const QString& text)
{
    return {title, text, {understood}};
}

Alert unanswered()
{
    return notice(QStringLiteral("Не удалось спросить сервер обновлений"),
                  QStringLiteral("Проверьте связь и попробуйте ещё раз."));
}
} // namespace

UpdateFlow::UpdateFlow(Desktop& desktop, Waiting& waiting, Update::Setup setup, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , progress(waiting)
    , setup(std::move(setup))
{
}

UpdateFlow::~UpdateFlow()
{
    shutDown();
}

void UpdateFlow::shutDown()
{
    finished = true;
    endUpdateWatch();
    if (packageDownload)
        packageDownload->cancel();
}

void UpdateFlow::removeLeftovers() const
{
    Update::removeLeftoverParts(Update::downloadsFolder(), setup.platform);
}

void UpdateFlow::checkUpdate()
{
    if (finished)
        return;
    if (packageDownload) {
        progress.show(this, status, [this] { if (packageDownload) packageDownload->cancel(); });
        return;
    }
    if (asking) {
        progress.raise(this);
        return;
    }
    asking = true;
    progress.show(this, QStringLiteral("Спрашиваю сервер обновлений…"));
    QNetworkReply* reply = sharedHttp().get(Update::manifestRequest(setup.base));
    readBounded(reply, manifestLimit, this, [this](QNetworkReply* reply, const std::optional<QByteArray>& body) {
        // The status is not looked at: any answer whose body is a manifest counts. After
        // quitting, answer() only ends the check.
        if (finished || !body || Update::transportFailed(reply))
            answer(unanswered());
        else if (setup.keys.isEmpty())
            answer(*body);
        else
            checkSignature(*body);
    });
}

void UpdateFlow::checkSignature(const QByteArray& manifest)
{
    QNetworkReply* reply = sharedHttp().get(Update::signatureRequest(setup.base));
    readBounded(reply, signatureLimit, this, [this, manifest](QNetworkReply* reply, const std::optional<QByteArray>& text) {
        // A signature that never arrived is a matter of the connection; one that arrived
        // too large, unusable or not ours, or behind a redirect to plain HTTP, is refused.
        const bool unsafeRedirect = reply->error() == QNetworkReply::InsecureRedirectError;
        if (text && Update::transportFailed(reply) && !unsafeRedirect)
            answer(unanswered());
        else if (!text || unsafeRedirect || !Update::signedByOneOf(manifest, *text, setup.keys))
            answer(notice(QStringLiteral("Не удалось подтвердить обновление"),
                          QStringLiteral("Нет подтверждения, что обновление выпущено Korvela, поэтому ничего "
                                         "не скачано. Попробуйте ещё раз позже.")));
        else
            answer(manifest);
    });
}

void UpdateFlow::answer(const std::variant<QByteArray, Alert>& outcome)
{
    // Through the answer's alerts: a download begun from the offer is then under way.
    const auto answered = qScopeGuard([this] { asking = false; });
    // Quitting while the server was asked: nothing more is shown.
    if (finished)
        return;
    progress.hide(this);
    if (const Alert* failure = std::get_if<Alert>(&outcome)) {
        ui.alert(*failure);
        return;
    }
    const std::optional<Release> release = Release::decode(std::get<QByteArray>(outcome));
    if (!release) {
        ui.alert(unanswered());
        return;
    }
    const QString current = setup.runningVersion;
    if (release->version == current) {
        ui.alert(notice(QStringLiteral("Установлена последняя версия"), QStringLiteral("Версия %1.").arg(current)));
        return;
    }
    const QString notes = release->notes.value_or(QString()).isEmpty() ? QString()
                                                                      : QStringLiteral("\n\n") + *release->notes;
    // Filled in one pass, so a "%1" inside the notes stays as written.
    const QString text = QStringLiteral("Установлена %1.%2\n\nСкачать %3 МБ и открыть установщик?\n"
                                        "После установки сервер мягко остановится и запустится уже новой версией.")
                             .arg(current, notes, QString::number(release->megabytes()));
    Alert offer{QStringLiteral("Есть обновление %1").arg(release->version), text,
                {QStringLiteral("Скачать"), QStringLiteral("Не сейчас")}};
    offer.dismissButton = 1;
    if (ui.alert(offer).button == 0)
        download(*release);
}

namespace {
// "… 42% (21 из 50 МБ)": no-break spaces keep the numbers with their words.
QString downloadStatus(qint64 received, qint64 declared)
{
    const QString head = QStringLiteral("Скачиваю обновление…");
    if (declared <= 0)
        return head + QStringLiteral(" %1\u00A0МБ").arg(received / 1048576);
    return head + QStringLiteral(" %1% (%2\u00A0из\u00A0%3\u00A0МБ)")
                      .arg(received * 100 / declared)
                      .arg(received / 1048576)
                      .arg(declared / 1048576);
}

// Only a full disk is about space; any other cause is named.
QString saveFailure(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return QStringLiteral("Проверьте место на диске.");
    const QString reason = writeFailureReason(error);
    if (reason == writeFailureReason(0))
        return QStringLiteral("Файл обновления не удалось записать в «Загрузки». Попробуйте ещё раз.");
    return QStringLiteral("Файл обновления не удалось записать в «Загрузки»: %1.").arg(reason);
}
} // namespace

void UpdateFlow::download(const Release& release)
{
    const std::optional<QUrl> address = Update::packageAddress(release.url);
    if (!address || finished)
        return;

    const QString folder = Update::downloadsFolder();
    QDir().mkpath(folder);
    const QString fileName = setup.platform.packageFileName(release.version);
    const QString version = release.version;
    // A child of the flow: should the flow go, the download and its temporary file go
    // with it and nothing is shown.
    auto* job = new Update::PackageDownload(*address, release.sha256, release.size, QDir(folder).filePath(fileName), this);
    packageDownload = job;
    status = QStringLiteral("Скачиваю обновление…");
    const auto cancel = [job = QPointer<Update::PackageDownload>(job)] {
        if (job)
            job->cancel();
    };
    progress.show(this, status, cancel);
    connect(job, &Update::PackageDownload::progressed, this, [this, job](qint64 received) {
        const QString text = downloadStatus(received, job->declaredSize());
        if (text != status) {
            status = text;
            progress.update(this, text);
        }
    });
    connect(job, &Update::PackageDownload::finished, this,
            [this, job, fileName, version](Update::PackageDownload::Outcome outcome) {
                job->deleteLater();
                packageDownload = nullptr;
                progress.hide(this);
                using Outcome = Update::PackageDownload::Outcome;
                switch (outcome) {
                case Outcome::Cancelled:
                    // The user stopped it: nothing to explain.
                    return;
                case Outcome::DownloadFailed:
                    ui.alert(notice(QStringLiteral("Не удалось скачать"),
                                    QStringLiteral("Связь оборвалась. Попробуйте ещё раз.")));
                    return;
                case Outcome::TooLarge:
                case Outcome::DigestMismatch:
                    ui.alert(notice(QStringLiteral("Файл скачался неправильно"),
                                    QStringLiteral("Отпечаток не сошёлся — значит, дошло не всё. Попробуйте ещё раз.")));
                    return;
                case Outcome::SaveFailed:
                    ui.alert(notice(QStringLiteral("Не удалось сохранить файл"), saveFailure(job->saveError())));
                    return;
                case Outcome::Saved:
                    break;
                }
                if (ui.open(QUrl::fromLocalFile(job->destination()))) {
                    watchInstalledUpdate(version);
                    return;
                }
                ui.alert(notice(QStringLiteral("Не удалось открыть установщик"),
                                QStringLiteral("Файл сохранён в «Загрузки»: %1. Откройте его вручную.").arg(fileName)));
            });
    job->start();
}
