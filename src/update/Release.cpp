#include "update/Release.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace {
std::optional<QString> text(const QJsonObject& object, const char* name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// The version becomes part of the package's file name: it must not lead elsewhere.
bool canNameAFile(const QString& version)
{
    for (const QChar c : version) {
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}
} // namespace

std::optional<Release> Release::decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    Release release;
    const auto version = text(object, "version");
    const auto url = text(object, "url");
    const auto sha256 = text(object, "sha256");
    if (!version || !url || !sha256 || !canNameAFile(*version))
        return std::nullopt;
    release.version = *version;
    release.url = *url;
    release.sha256 = *sha256;

    // An integer: a JSON number without a fraction that fits 64 bits. Asking twice with
    // different fallbacks tells a real integer from a fallback.
    const QJsonValue size = object.value(QLatin1String("size"));
    if (!size.isDouble() || size.toInteger(0) != size.toInteger(1))
        return std::nullopt;
    release.size = size.toInteger();

    const QJsonValue notes = object.value(QLatin1String("notes"));
    if (notes.isString())
        release.notes = notes.toString();
    else if (!notes.isNull() && !notes.isUndefined())
        return std::nullopt;
    return release;
}
