/*
 * Reads the backend's login password from the secrets file and asks whether Ollama answers.
 * readLoginToken reads the file through links under a 64 KiB cap, decodes it as UTF-8 and takes
 * the first "APP_AUTH_TOKEN=" line. When the file is not private, it hands the file's state to a
 * process-wide warner. warnOfReadablePassword arms that warner, and warnOnce fires it at most once
 * per arming, queuing the text to the application's thread. loginToken flattens the result to an
 * optional.
 */
#include "supervisor/Probes.h"

#include "platform/Locations.h"
#include "platform/Files.h"
#include "platform/Http.h"

#include <QCoreApplication>
#include <QPointer>

#include <mutex>

namespace {
// A line or two of text.
constexpr qint64 secretsLimit = 64 * 1024;

struct Warner {
    std::mutex lock;
    QPointer<QObject> context;
    std::function<void(const QString&)> warn;
    // Starts true, so nothing is said until warnOfReadablePassword arms it.
    bool warned = true;
};

Warner& warner()
{
    static Warner instance;
    return instance;
}

void warnOnce(const SecretFile& secrets)
{
    Warner& w = warner();
    std::lock_guard<std::mutex> held(w.lock);
    // Nothing is said if the warning was already given since the last arming, or if there is no
    // listener (never armed, or its context destroyed).
    if (w.warned || !w.context)
        return;
    w.warned = true;
    const QString why = !secrets.ours ? QStringLiteral("он принадлежит другому пользователю")
                                      : QStringLiteral("его права на этом диске не меняются");
    const QString text = QStringLiteral("Файл с паролем (secrets.env в папке с данными%1) могут прочитать и другие пользователи этого компьютера: %2. Программа пользуется паролем как обычно; чтобы закрыть его от других, сделайте файл своим и оставьте права на него только себе.")
                             .arg(secrets.throughLink ? QStringLiteral(", ссылка на другой файл") : QString(), why);
    // Read on any thread; said on the main one, while the one who listens is still there.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [context = w.context, warn = w.warn, text] {
            // Checked again when the queued call runs, because the context may have been destroyed
            // after it was posted.
            if (context)
                warn(text);
        }, Qt::QueuedConnection);
}
} // namespace

void warnOfReadablePassword(QObject* context, std::function<void(const QString& why)> warn)
{
    Warner& w = warner();
    std::lock_guard<std::mutex> held(w.lock);
    w.context = context;
    w.warn = std::move(warn);
    w.warned = false;
}

std::variant<QString, PasswordProblem> readLoginToken()
{
    const SecretFile secrets = readSecretFile(Locations::current().secretsFile, secretsLimit, SecretLinks::Follow);
    switch (secrets.state) {
    case SecretFile::State::Missing:
        return PasswordProblem::Missing;
    case SecretFile::State::NotAFile:
    case SecretFile::State::Unreadable:
        return PasswordProblem::Unreadable;
    case SecretFile::State::Read:
        break;
    }
    const std::optional<QString> text = decodeUtf8(secrets.bytes);
    if (!text)
        return PasswordProblem::Unreadable;
    static const QLatin1String prefix("APP_AUTH_TOKEN=");
    // Empty lines are skipped; the first line with the prefix wins and any later ones are ignored.
    for (const QString& line : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(prefix))
            continue;
        QString rest = line.mid(prefix.size());
        qsizetype begin = 0, end = rest.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        // Trims spaces and tabs at both ends, so "APP_AUTH_TOKEN=  abc\t" gives "abc"; a line with
        // nothing after the prefix yields an empty password, not Missing.
        while (begin < end && blank(rest.at(begin)))
            ++begin;
        while (end > begin && blank(rest.at(end - 1)))
            --end;
        // A password the app can read is used; that others can too is said once.
        if (!secrets.privateNow)
            warnOnce(secrets);
        return rest.mid(begin, end - begin);
    }
    // A readable file with no such line counts as Missing, like an absent file.
    return PasswordProblem::Missing;
}

std::optional<QString> loginToken()
{
    const std::variant<QString, PasswordProblem> token = readLoginToken();
    if (const QString* password = std::get_if<QString>(&token))
        return *password;
    return std::nullopt;
}

void ollamaAlive(QObject* context, std::function<void(bool)> done)
{
    // Only status 200 counts as alive; the 2000 is the wait in milliseconds.
    fetchStatus(Locations::current().ollamaURL, 2000, context,
                [done = std::move(done)](int status) { done(status == 200); });
}
