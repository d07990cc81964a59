#pragma once

#include <QString>
#include <QStringView>

// Text that another program wrote (a tool's refusal, a download's error), made fit for an
// alert: terminal escape sequences are dropped whole, other control characters and the
// marks that reorder text (direction overrides, isolates and marks) are removed, and a
// carriage return becomes a line break. Line breaks and tabs stay; nothing else changes.
QString plainText(QStringView text);
