#pragma once

#include <QString>

// The computer's name as the desktop shows it to people: the "pretty" host name when one
// is set (PRETTY_HOSTNAME in `machineInfo`), else the host name; empty when there is none.
QString userVisibleComputerName(const QString& machineInfo = QStringLiteral("/etc/machine-info"));
