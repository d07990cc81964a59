#include "supervisor/Probes.h"

#include "platform/Locations.h"
#include "platform/Files.h"
#include "platform/Http.h"

namespace {
// A line or two of text.
constexpr qint64 secretsLimit = 64 * 1024;
} // namespace

std::variant<QString, PasswordProblem> readLoginToken()
{
    const SecretFile secrets = readSecretFile(Locations::current().secretsFile, secretsLimit);
    switch (secrets.state) {
    case SecretFile::State::Missing:
        return PasswordProblem::Missing;
    case SecretFile::State::NotAFile:
        return PasswordProblem::NotPrivate;
    case SecretFile::State::Unreadable:
        return PasswordProblem::Unreadable;
    case SecretFile::State::Read:
        break;
    }
    if (!secrets.privateNow)
        return PasswordProblem::NotPrivate;
    const std::optional<QString> text = decodeUtf8(secrets.bytes);
    if (!text)
        return PasswordProblem::Unreadable;
    static const QLatin1String prefix("APP_AUTH_TOKEN=");
    for (const QString& line : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(prefix))
            continue;
        QString rest = line.mid(prefix.size());
        qsizetype begin = 0, end = rest.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (begin < end && blank(rest.at(begin)))
            ++begin;
        while (end > begin && blank(rest.at(end - 1)))
            --end;
        return rest.mid(begin, end - begin);
    }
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
    fetchStatus(Locations::current().ollamaURL, 2000, context,
                [done = std::move(done)](int status) { done(status == 200); });
}
