// The parts of the Mac's process table that need no Mac: built and tested everywhere.
#include "platform/ProcessTable.h"

#include <cstring>

namespace MacProcesses {

bool areaCarries(QByteArrayView area, QByteArrayView entry)
{
    int argc = 0;
    if (area.size() < qsizetype(sizeof argc) || entry.isEmpty())
        return false;
    std::memcpy(&argc, area.data(), sizeof argc);
    // The executable's path, then the NUL bytes that pad it.
    qsizetype at = area.indexOf('\0', sizeof argc);
    if (at < 0)
        return false;
    while (at < area.size() && area.at(at) == '\0')
        ++at;
    // The arguments.
    for (int i = 0; i < argc; ++i) {
        at = area.indexOf('\0', at);
        if (at < 0)
            return false;
        ++at;
    }
    // The environment, one variable after another; what the loader adds after it never
    // has a variable's name.
    while (at < area.size()) {
        qsizetype end = area.indexOf('\0', at);
        if (end < 0)
            end = area.size(); // cut off: the last text is not whole
        else if (area.sliced(at, end - at) == entry)
            return true;
        at = end + 1;
    }
    return false;
}

QString watchdogMarked()
{
    // One line per process: its owner, its pid, then its arguments and environment split
    // at blanks. A variable is one word there; the mark is never in an argument (the
    // watchdog gets it bare).
    return QStringLiteral(
        "marked() { ps -A -E -ww -o uid= -o pid= -o command= 2>/dev/null |\n"
        "  awk -v u=\"$(id -u)\" -v m=\"$mark\" '$1 == u { for (i = 3; i <= NF; i++) if ($i == m) { print $2; next } }'; }\n");
}

} // namespace MacProcesses
