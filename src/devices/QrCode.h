#pragma once

#include <QImage>
#include <QString>
#include <optional>

// The QR code of the text's UTF-8 bytes: level M, 8 px per module, 4-module quiet zone;
// none when it cannot be made.
std::optional<QImage> qrCode(const QString& text);

// The most bytes a QR code of level M holds (the largest symbol, version 40, 8-bit data).
inline constexpr qsizetype qrCapacity = 2331;
