#include "app/WelcomeFlow.h"

#include "app/Autostart.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/Locations.h"
#include "platform/PlatformProfile.h"
#include "supervisor/Probes.h"
#include "supervisor/Server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

WelcomeFlow::WelcomeFlow(Desktop& desktop, Server& backend, WelcomeSettings settings, QObject* parent)
    : QObject(parent)
    , ui(desktop)
    , backend(backend)
    , settings(settings)
{
}

void WelcomeFlow::showWelcome()
{
    if (closed)
        return;
    const Locations& where = Locations::current();
    const std::optional<QString> password = loginToken();

    Alert welcome;
    welcome.title = QStringLiteral("Korvela установлена");
    welcome.text = serverState(where.serverPort);
    if (password)
        welcome.text += QStringLiteral("\n\nПароль для входа: %1\nПароль доступен в меню программы: «Скопировать пароль для входа».").arg(*password);
    welcome.text += QStringLiteral("\n\nЗапускать сервер автоматически при включении компьютера? В этом режиме почта обрабатывается без участия пользователя.");
    welcome.buttons = {QStringLiteral("Запускать автоматически и открыть"), QStringLiteral("Только вручную")};
    welcome.dismissButton = 1;
    if (ui.alert(welcome).button == 0) {
        Autostart::enable();
        emit autostartChanged();
    }

    // Whatever the choice, the greeting is not shown again (unless the mark cannot be
    // written: then it comes once more at the next start).
    makeFolderPrivate(where.dataFolder);
    createPrivately(where.welcomeMark);

    openWhenReady(0);
    ollamaAlive(this, [this](bool alive) {
        if (closed)
            return;
        if (alive) {
            emit modelCheckWanted();
            return;
        }
        Alert down;
        down.title = QStringLiteral("Ollama не запустилась");
        // The menu's toggle is named as it reads: "Остановить", then "Запустить".
        down.text = QStringLiteral("Программа считает текст через Ollama — она входит в состав Korvela и запускается сама. В этот раз запустить её не удалось: почта и поиск работают, подготовка ответов и разборов — нет.\n\nЧаще всего помогает перезапуск: выберите «Остановить», затем «Запустить».\n\nЕсли не поможет, причина записана в журнале: ")
                    + PlatformProfile::running().ollamaLogPlace(Locations::current().dataFolder);
        ui.alert(down);
    });
}

QString WelcomeFlow::serverState(int port) const
{
    // Said only of a backend that runs or is on its way: a failed start (a home folder
    // that cannot be written, say) or a stop is called what it is.
    const QString whenRunning =
        QStringLiteral("Работающий сервер доступен только на этом компьютере, по адресу 127.0.0.1:%1, и не принимает внешних подключений: переписка не покидает компьютер.")
            .arg(port);
    if (backend.restarting())
        return QStringLiteral("Сервер на этом компьютере остановился и сейчас перезапускается.\n%1\n\n")
                   .arg(backend.failure().value_or(QString()))
            + whenRunning;
    if (const std::optional<QString>& failure = backend.failure())
        return QStringLiteral("Сервер на этом компьютере сейчас не работает.\n%1\n\n").arg(*failure) + whenRunning;
    if (backend.stopping() || backend.stoppedOnRequest())
        return QStringLiteral("Сервер на этом компьютере остановлен. Запустить его можно в меню программы: «Запустить».\n\n")
            + whenRunning;
    return QStringLiteral("Сервер запущен на этом компьютере по адресу 127.0.0.1:%1 и не принимает внешних подключений: переписка не покидает компьютер.")
        .arg(port);
}

void WelcomeFlow::openWhenReady(int attempt)
{
    backend.checkHealth([this, attempt](bool healthy) {
        if (closed)
            return;
        if (healthy) {
            ui.open(Locations::current().serverURL);
            return;
        }
        // At most 16 probes (attempts 0 to 15), then give up quietly: the menu says why.
        if (attempt <= 14)
            QTimer::singleShot(settings.readyProbeIntervalMs, this, [this, attempt] { openWhenReady(attempt + 1); });
    });
}
