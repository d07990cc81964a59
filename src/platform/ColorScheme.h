#pragma once

#include <QDBusVariant>
#include <QObject>
#include <optional>

// Whether the desktop prefers dark or light surfaces, where it says so: on Linux the
// desktop portal's "color-scheme" setting, followed as it changes. Without a portal
// (or one that has no preference) nothing is known, and the caller goes by the palette.
class ColorScheme : public QObject {
    Q_OBJECT
public:
    explicit ColorScheme(QObject* parent = nullptr);

    // True for dark, false for light, nothing when the desktop does not say.
    std::optional<bool> prefersDark() const { return dark; }

    // The portal's value: 1 prefers dark, 2 prefers light, 0 or anything else says nothing.
    static std::optional<bool> fromPortalValue(const QVariant& value);

signals:
    void changed(bool dark);

private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    std::optional<bool> dark;
};
