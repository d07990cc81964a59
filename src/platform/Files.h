#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Whole file as UTF-8 text; none when missing, unreadable or not valid UTF-8.
std::optional<QString> readUtf8File(const QString& path);
// UTF-8 text of the bytes; none when they are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// Replaces `path` with `bytes` in one step: a new file in the same folder, created with
// `permissions` (octal, e.g. 0600) from the start, then renamed over the old one. The
// old file stays untouched when anything fails.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, int permissions);
