#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The text under `key` in a property list (XML or binary form) whose top level is a
// dictionary; none for any other shape, a missing key or a value that is not a text.
std::optional<QString> propertyListText(const QByteArray& plist, const QString& key);
