#include "app/TrayIcons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace {
// The usual tray sizes; a HiDPI panel gets a sharp one.
const QList<QSize> traySizes = {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {44, 44}, {48, 48}, {64, 64}, {96, 96}};

// Draws the face at a size the first time the panel asks for it: a panel uses one or
// two sizes, and each drawn one is kept for the next paint.
class InkedSvg : public QIconEngine {
public:
    explicit InkedSvg(QByteArray svg)
        : svg(std::move(svg))
    {
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        if (side <= 0)
            return QPixmap();
        if (auto found = drawn.constFind(side); found != drawn.constEnd())
            return *found;
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer(svg).render(&painter);
        painter.end();
        if (drawn.size() >= traySizes.size())
            drawn.clear();
        drawn.insert(side, pixmap);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap drawing = pixmap(rect.size() * ratio, mode, state);
        drawing.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect.topLeft(), drawing);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return traySizes; }
    QIconEngine* clone() const override { return new InkedSvg(*this); }
    QString key() const override { return QStringLiteral("InkedSvg"); }

private:
    QByteArray svg;
    QHash<int, QPixmap> drawn;
};
} // namespace

TrayIcons::TrayIcons()
{
    dark = scheme.prefersDark().value_or(QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
    connect(&scheme, &ColorScheme::changed, this, &TrayIcons::setDark);
}

QString TrayIcons::themeName(const QString& symbol)
{
    return QStringLiteral("korvela-server-%1-symbolic").arg(QString(symbol).replace(QLatin1Char('.'), QLatin1Char('-')));
}

QString TrayIcons::themePath(const QString& resourcesFolder, const QString& symbol)
{
    if (QIcon::hasThemeIcon(themeName(symbol)))
        return {};
    const QString local = QDir(resourcesFolder).filePath(QStringLiteral("icons"));
    if (QFileInfo::exists(QStringLiteral("%1/hicolor/symbolic/apps/%2.svg").arg(local, themeName(symbol))))
        return local;
    return {};
}

void TrayIcons::setDark(bool value)
{
    if (value == dark)
        return;
    dark = value;
    cache.clear();
    emit schemeChanged();
}

QIcon TrayIcons::icon(const QString& symbol)
{
    auto found = cache.constFind(symbol);
    if (found != cache.constEnd())
        return *found;
    QFile file(QStringLiteral(":/icons/%1.svg").arg(symbol));
    const QByteArray svg = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QIcon result = render(svg, dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1e, 0x1e, 0x1e));
    cache.insert(symbol, result);
    return result;
}

QIcon TrayIcons::render(const QByteArray& svg, const QColor& ink)
{
    QByteArray coloured = svg;
    coloured.replace("currentColor", ink.name().toLatin1());
    QIcon icon(new InkedSvg(coloured));
    icon.setIsMask(true);
    return icon;
}
