#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

class QAction;
class QDBusServiceWatcher;
class QMenu;

// The tray item of the desktops whose panels speak StatusNotifierItem over the session
// bus (KDE, Xfce, waybar, GNOME with its tray extension), with the menu exported over
// com.canonical.dbusmenu. The app keeps its own rather than Qt's: Qt decides once per
// process whether a StatusNotifier tray exists, so a panel that starts after the app
// (the usual race at login) would never get the item; Qt's item also offers no status
// and no left click that opens the menu.
//
// The item follows the panel: it registers with the watcher whenever one appears on the
// bus (also a panel that restarts), and says through `hostChanged` whether one is there.

namespace sni {
// One picture of an icon: ARGB32, network byte order.
struct Image {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using Images = QList<Image>;
struct ToolTip {
    QString iconName;
    Images images;
    QString title;
    QString text;
};
// com.canonical.dbusmenu's pieces.
struct LayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<LayoutItem> children;
};
struct ItemProperties {
    int id = 0;
    QVariantMap properties;
};
using ItemPropertiesList = QList<ItemProperties>;
struct RemovedProperties {
    int id = 0;
    QStringList names;
};
using RemovedPropertiesList = QList<RemovedProperties>;
struct Event {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using Events = QList<Event>;
} // namespace sni

Q_DECLARE_METATYPE(sni::Image)
Q_DECLARE_METATYPE(sni::ToolTip)
Q_DECLARE_METATYPE(sni::LayoutItem)
Q_DECLARE_METATYPE(sni::ItemProperties)
Q_DECLARE_METATYPE(sni::RemovedProperties)
Q_DECLARE_METATYPE(sni::Event)

// The menu as com.canonical.dbusmenu: every action of the QMenu an entry with its label,
// state and check mark; a click triggers the action.
class DBusMenuExporter : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit DBusMenuExporter(QMenu* menu, QObject* parent = nullptr);

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // The entry's properties as the tray gets them.
    QVariantMap properties(QAction* action) const;

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, sni::LayoutItem& layout);
    sni::ItemPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const sni::Events& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    void ItemsPropertiesUpdated(const sni::ItemPropertiesList& updatedProps, const sni::RemovedPropertiesList& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    int idOf(QAction* action);
    QAction* actionOf(int id) const;
    // Changes come in bursts (a refresh sets several items): one update per turn.
    void changed();

    QPointer<QMenu> menu;
    QHash<QAction*, int> ids;
    uint revision = 1;
    bool updatePending = false;
};

class StatusNotifierItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(sni::Images IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(sni::Images OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ iconName)
    Q_PROPERTY(sni::Images AttentionIconPixmap READ iconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ overlayIconName)
    Q_PROPERTY(sni::ToolTip ToolTip READ toolTip)
    Q_PROPERTY(QDBusObjectPath Menu READ menuPath)
public:
    static const QString watcherService; // "org.kde.StatusNotifierWatcher"

    // `id` names the app to the panel ("korvela-server"), `title` is its display name.
    StatusNotifierItem(QMenu* menu, const QString& id, const QString& title, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // A panel that shows items is on the bus now.
    bool hostPresent() const { return present; }
    // The item is exported on the bus (false without a session bus).
    bool exported() const { return onBus; }
    QString serviceName() const { return service; }

    // `name`: an icon of the theme (or of `themePath`, a folder with an icon theme's
    // layout) that the panel may paint in its own colours; `pixmaps` for panels that
    // take no names. The attention icon is the same.
    void setIcon(const QString& name, const QString& themePath, const QIcon& pixmaps);
    void setToolTip(const QString& text);
    // "NeedsAttention" instead of "Active": something is wrong that the user should see.
    void setNeedsAttention(bool attention);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return itemId; }
    QString title() const { return itemTitle; }
    QString status() const { return attention ? QStringLiteral("NeedsAttention") : QStringLiteral("Active"); }
    int windowId() const { return 0; }
    bool itemIsMenu() const { return true; }
    QString iconThemePath() const { return themePath; }
    QString iconName() const { return icon; }
    sni::Images iconPixmap() const { return images; }
    QString overlayIconName() const { return {}; }
    sni::Images overlayIconPixmap() const { return {}; }
    sni::ToolTip toolTip() const;
    QDBusObjectPath menuPath() const;

    static sni::Images imagesOf(const QIcon& icon);

public slots:
    void ContextMenu(int x, int y);
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void Scroll(int delta, const QString& orientation);
    void ProvideXdgActivationToken(const QString& token);

signals:
    // A panel appeared (the item is registered with it) or went.
    void hostChanged(bool present);
    // The panel asked for the menu at a place on the screen, in place of showing it
    // itself (the panel's own menu is the usual way).
    void menuRequested(const QPoint& at);

    // The item's own D-Bus signals.
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private slots:
    // Registers the item with the watcher now on the bus.
    void watcherAppeared();

private:
    void setPresent(bool value);

    QPointer<QMenu> menu;
    DBusMenuExporter* exporter = nullptr;
    QDBusConnection bus;
    QDBusServiceWatcher* watch = nullptr;
    QString service;
    QString itemId;
    QString itemTitle;
    QString icon;
    QString themePath;
    sni::Images images;
    QString tip;
    bool attention = false;
    bool present = false;
    // Counts the watcher's comings and goings: an answer from an earlier watcher is stale.
    quint64 watcherGeneration = 0;
    bool onBus = false;
};
