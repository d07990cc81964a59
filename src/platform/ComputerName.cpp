/*
 * Finds the name to show for this computer: scans the machine-info file line by line for a
 * non-empty PRETTY_HOSTNAME value, strips its quotes and backslash escapes, and otherwise falls
 * back to the system host name, which counts as none when it is "localhost".
 */
#include "platform/ComputerName.h"

#include "platform/Files.h"

#include <QStringList>
#include <QSysInfo>

namespace {
// A machine-info value: optionally quoted, with shell-style backslash escapes.
QString unquoted(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
        && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    QString plain;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size())
            ++i;
        plain += value[i];
    }
    return plain.trimmed();
}
} // namespace

QString userVisibleComputerName(const QString& machineInfo)
{
    if (const std::optional<QString> info = readUtf8File(machineInfo)) {
        for (const QString& line : info->split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) {
                // 16 is the length of "PRETTY_HOSTNAME="; an empty value lets the scan go on to
                // later lines and then to the host name.
                const QString pretty = unquoted(line.mid(16));
                if (!pretty.isEmpty())
                    return pretty;
            }
        }
    }
    const QString host = QSysInfo::machineHostName();
    return host == QLatin1String("localhost") ? QString() : host;
}
