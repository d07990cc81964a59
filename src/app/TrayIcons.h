#pragma once

#include "platform/ColorScheme.h"

#include <QHash>
#include <QIcon>
#include <QObject>

// The tray's three monochrome faces, drawn in light or dark ink to suit the panel.
// Follows the desktop's colour-scheme setting where it tells, else the palette. Panels
// that paint icons themselves get the same faces by name: symbolic icons of the theme,
// installed with the package, which they draw in their own text colour.
class TrayIcons : public QObject {
    Q_OBJECT
public:
    TrayIcons();

    // `symbol`: "tray.and.arrow.down", "tray.and.arrow.down.fill" or "exclamationmark.triangle".
    QIcon icon(const QString& symbol);
    bool darkPanel() const { return dark; }
    // The face's symbolic icon: "korvela-server-tray-and-arrow-down-symbolic", …
    static QString themeName(const QString& symbol);
    // Where the symbolic icons are found when they are not installed (a build tree): a
    // folder laid out as an icon theme; empty when the installed theme has them or
    // they are nowhere.
    static QString themePath(const QString& resourcesFolder, const QString& symbol);

    // An SVG in one colour, offered at the usual tray sizes and drawn at a size when
    // first asked for it.
    static QIcon render(const QByteArray& svg, const QColor& ink);

signals:
    void schemeChanged();

private:
    void setDark(bool value);

    ColorScheme scheme;
    bool dark = false;
    QHash<QString, QIcon> cache;
};
