#include "models/ModelsFlow.h"

#include "models/Models.h"
#include "platform/Desktop.h"
#include "platform/FlowHost.h"
#include "platform/PlainText.h"
#include "platform/Waiting.h"

#include <QNetworkReply>

ModelsFlow::ModelsFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , waiting(waiting)
    , host(host)
{
}

void ModelsFlow::checkModels()
{
    if (downloading) {
        waiting.show(this, status, [this] { cancelModels(); });
        return;
    }
    if (checking)
        return;
    checking = true;
    // Every step reports against the flow, so nothing happens once it is gone.
    Models::wanted(this, [this](const QList<Models::Needed>& wanted) {
        Models::installed(this, [this, wanted](const QStringList& installed) {
            if (closed)
                return;
            const QList<Models::Needed> missing = Models::missing(wanted, installed);
            if (missing.isEmpty()) {
                checking = false;
                Alert done;
                done.title = QStringLiteral("Модели на месте");
                done.text = QStringLiteral("Всё необходимое уже загружено, Korvela готова к работе.");
                ui.alert(done);
                return;
            }
            QStringList lines;
            QStringList names;
            for (const Models::Needed& model : missing) {
                lines << QStringLiteral("• %1 — %2").arg(model.name, model.purpose);
                names << model.name;
            }
            Alert ask;
            ask.title = QStringLiteral("Нужно загрузить модели");
            ask.text = QStringLiteral("Korvela обрабатывает почту на этом компьютере, и для этого ей нужны языковые модели. Не хватает:\n\n%1\n\nЭто десятки гигабайт: загрузка занимает от получаса до нескольких часов, в зависимости от скорости соединения. Прервать можно в любой момент — уже скачанное сохранится.\n\nВыбрать другие модели можно в настройках Korvela, раздел «Модели».").arg(lines.join(QLatin1Char('\n')));
            ask.buttons = {QStringLiteral("Загрузить"), QStringLiteral("Позже")};
            ask.dismissButton = 1;
            const bool agreed = ui.alert(ask).button == 0;
            checking = false;
            if (agreed && !closed)
                download(names, 0);
        });
    });
}

void ModelsFlow::download(const QStringList& list, int index)
{
    const auto n = static_cast<int>(list.size());
    if (index >= n) {
        downloading = false;
        waiting.hide(this);
        Alert done;
        done.title = QStringLiteral("Модели загружены");
        done.text = QStringLiteral("Korvela готова к работе.");
        ui.alert(done);
        host.refresh();
        return;
    }
    if (index == 0)
        ++generation;
    const int run = generation;
    downloading = true;
    const QString name = list.at(index);
    const QString count = QStringLiteral("%1 из %2").arg(index + 1).arg(n);
    status = QStringLiteral("Загружаю %1… (%2)").arg(name, count);
    waiting.show(this, status, [this] { cancelModels(); });
    // Reports of a download the user stopped, or of one shutdown cancelled, are stale.
    const auto current = [this, run] { return !closed && generation == run; };
    task = Models::pull(
        name, this,
        [this, count, current](const QString& text) {
            if (!current())
                return;
            status = text + QStringLiteral("  ·  ") + count;
            waiting.update(this, status);
        },
        [this, list, index, name, current](const std::optional<QString>& error) {
            if (!current())
                return;
            if (!error) {
                download(list, index + 1);
                return;
            }
            downloading = false;
            waiting.hide(this);
            Alert failed;
            failed.title = QStringLiteral("Модель не загрузилась");
            // What failed in Russian first; Ollama's own words (or the transfer's) follow.
            failed.text = plainText(QStringLiteral("Ollama не загрузила модель %1.\n\n%2").arg(name, error->trimmed()));
            failed.style = Alert::Style::Warning;
            ui.alert(failed);
        });
}

void ModelsFlow::cancelModels()
{
    if (!downloading)
        return;
    downloading = false;
    ++generation;
    waiting.hide(this);
    // Ollama keeps what it has stored so far; the next check resumes from there.
    if (task)
        task->abort();
}

void ModelsFlow::shutDown()
{
    closed = true;
    if (task)
        task->abort();
}
