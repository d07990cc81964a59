#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The update server's release manifest, decoded strictly: a JSON object with the text
// members "version", "url", "sha256", the integer "size" and, optionally, the text
// "notes" (null counts as absent). Other members are ignored.
struct Release {
    QString version;
    QString url;
    qint64 size = 0;
    QString sha256;
    std::optional<QString> notes;

    // None for anything else: not JSON, not an object, a required member missing or of
    // the wrong type, or a version that could not name a file.
    static std::optional<Release> decode(const QByteArray& json);

    // The size as shown in the offer: whole MiB, the fraction dropped.
    qint64 megabytes() const { return size / (1024 * 1024); }
};
