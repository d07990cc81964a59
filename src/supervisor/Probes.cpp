#include "supervisor/Probes.h"

#include "platform/Locations.h"
#include "platform/Files.h"
#include "platform/Http.h"

std::optional<QString> loginToken()
{
    const std::optional<QString> text = readUtf8File(Locations::current().secretsFile);
    if (!text)
        return std::nullopt;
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
    return std::nullopt;
}

void ollamaAlive(QObject* context, std::function<void(bool)> done)
{
    fetchStatus(Locations::current().ollamaURL, 2000, context,
                [done = std::move(done)](int status) { done(status == 200); });
}
