#include "devices/QrCode.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

std::optional<QImage> qrCode(const QString& text)
{
    constexpr int pixelsPerModule = 8;
    constexpr int quietModules = 4;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the encoder pick the smallest symbol; the data go in 8-bit mode.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                            0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;

    const int width = code->width;
    const int side = (width + 2 * quietModules) * pixelsPerModule;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull())
        return std::nullopt;
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            if (code->data[y * width + x] & 1)
                painter.fillRect((x + quietModules) * pixelsPerModule, (y + quietModules) * pixelsPerModule,
                                 pixelsPerModule, pixelsPerModule, Qt::black);
        }
    }
    return image;
}
