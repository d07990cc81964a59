/*
 * Publishes a tray item and its menu on the session bus, turning Qt objects into the structures
 * panels read and back. The marshalling operators give the sni structures their wire form.
 * DBusMenuExporter numbers the QMenu's actions, answers layout and property queries, and turns
 * click events into deferred triggers. StatusNotifierItem exports itself and the exporter,
 * registers with the watcher whenever one appears, and uses a generation counter to decide whose
 * answer still counts. registerTypes must run before these types cross the bus, so both
 * constructors call it first.
 */
#include "platform/StatusNotifier.h"

#include "platform/UserInput.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtEndian>

// ---- marshalling -------------------------------------------------------------------

QDBusArgument& operator<<(QDBusArgument& arg, const sni::Image& image)
{
    // Field order must match the >> operator below: width, height, then the pixel bytes.
    arg.beginStructure();
    arg << image.width << image.height << image.bytes;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::Image& image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.bytes;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const sni::ToolTip& tip)
{
    arg.beginStructure();
    arg << tip.iconName << tip.images << tip.title << tip.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::ToolTip& tip)
{
    arg.beginStructure();
    arg >> tip.iconName >> tip.images >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const sni::LayoutItem& item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    // Each child goes out as a variant wrapping a whole LayoutItem, so nested items marshal
    // through this same operator recursively.
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const sni::LayoutItem& child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::LayoutItem& item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    // Each child arrives as a variant and is cast back to a LayoutItem, which recurses into this
    // operator for its own children.
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children << qdbus_cast<sni::LayoutItem>(child.variant());
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const sni::ItemProperties& item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::ItemProperties& item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const sni::RemovedProperties& item)
{
    arg.beginStructure();
    arg << item.id << item.names;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::RemovedProperties& item)
{
    arg.beginStructure();
    arg >> item.id >> item.names;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const sni::Event& event)
{
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, sni::Event& event)
{
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

namespace {
const QString itemPath = QStringLiteral("/StatusNotifierItem");
const QString menuObjectPath = QStringLiteral("/MenuBar");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

void registerTypes()
{
    // The lambda runs once per process, however many items or exporters are built; `done` only
    // anchors that once-only initialisation.
    static const bool done = [] {
        qDBusRegisterMetaType<sni::Image>();
        qDBusRegisterMetaType<sni::Images>();
        qDBusRegisterMetaType<sni::ToolTip>();
        qDBusRegisterMetaType<sni::LayoutItem>();
        qDBusRegisterMetaType<sni::ItemProperties>();
        qDBusRegisterMetaType<sni::ItemPropertiesList>();
        qDBusRegisterMetaType<sni::RemovedProperties>();
        qDBusRegisterMetaType<sni::RemovedPropertiesList>();
        qDBusRegisterMetaType<sni::Event>();
        qDBusRegisterMetaType<sni::Events>();
        qDBusRegisterMetaType<QList<int>>();
        // Signals name the lists by these aliases, and the bus looks their types up by
        // name when it relays them to the panels.
        qRegisterMetaType<sni::Images>("sni::Images");
        qRegisterMetaType<sni::ItemPropertiesList>("sni::ItemPropertiesList");
        qRegisterMetaType<sni::RemovedPropertiesList>("sni::RemovedPropertiesList");
        qRegisterMetaType<sni::Events>("sni::Events");
        return true;
    }();
    Q_UNUSED(done);
}

// dbusmenu marks the access key with "_" and doubles a literal one; Qt marks it with "&".
QString dbusLabel(QString text)
{
    // Order matters: literal underscores are doubled first so they are not read as access keys,
    // and "&&" is parked as \x01 so the single-& pass skips it, then restored as one "&". Example:
    // "Save && _Quit &Now" becomes "Save & __Quit _Now".
    text.replace(QLatin1Char('_'), QStringLiteral("__"));
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.replace(QLatin1Char('&'), QLatin1Char('_'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}
} // namespace

// ---- the menu -----------------------------------------------------------------------

DBusMenuExporter::DBusMenuExporter(QMenu* menu, QObject* parent)
    : QObject(parent)
    , menu(menu)
{
    // Numbering the actions here gives them ids 1, 2, 3… in menu order before any panel asks; id 0
    // stays free for the root.
    registerTypes();
    for (QAction* action : menu->actions()) {
        idOf(action);
        connect(action, &QAction::changed, this, &DBusMenuExporter::changed);
    }
}

int DBusMenuExporter::idOf(QAction* action)
{
    // Ids follow insertion order and entries are never removed here, so size + 1 stays unique:
    // with three actions known, a fourth gets 4.
    if (const auto found = ids.constFind(action); found != ids.constEnd())
        return *found;
    const int id = int(ids.size()) + 1;
    ids.insert(action, id);
    return id;
}

QAction* DBusMenuExporter::actionOf(int id) const
{
    // Reverse lookup by scanning the map. An id whose action has left the menu, or whose menu is
    // gone, yields null, so callers treat it as unknown.
    for (auto it = ids.constBegin(); it != ids.constEnd(); ++it)
        if (it.value() == id && menu && menu->actions().contains(it.key()))
            return it.key();
    return nullptr;
}

QVariantMap DBusMenuExporter::properties(QAction* action) const
{
    QVariantMap p;
    // Separators carry only their type and visibility; a label or toggle state would mean nothing
    // for them.
    if (action->isSeparator()) {
        p.insert(QStringLiteral("type"), QStringLiteral("separator"));
        p.insert(QStringLiteral("visible"), action->isVisible());
        return p;
    }
    p.insert(QStringLiteral("label"), dbusLabel(action->text()));
    p.insert(QStringLiteral("enabled"), action->isEnabled());
    p.insert(QStringLiteral("visible"), action->isVisible());
    if (action->isCheckable()) {
        p.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        // The toggle state is sent as the integer 1 or 0, not as a bool.
        p.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    // A screen reader reads the hint (the address item says a click copies it).
    const QString hint = action->toolTip();
    // The hint is sent only when it says more than the label. A tooltip that is just the label
    // without its "&" marks is skipped, because a screen reader reads the label anyway.
    if (!hint.isEmpty() && hint != QString(action->text()).remove(QLatin1Char('&')))
        p.insert(QStringLiteral("accessible-desc"), hint);
    return p;
}

namespace {
QVariantMap only(const QVariantMap& all, const QStringList& names)
{
    // An empty name list selects every property.
    if (names.isEmpty())
        return all;
    QVariantMap picked;
    for (const QString& name : names)
        if (all.contains(name))
            picked.insert(name, all.value(name));
    return picked;
}
} // namespace

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                 sni::LayoutItem& layout)
{
    // The reply is rebuilt from scratch on each call.
    layout = {};
    layout.id = parentId;
    // Only the root (id 0) has children. Any other known id returns a childless item with its own
    // properties, and an unknown id returns just the id. A recursionDepth of 0 asks for the root
    // alone; any other depth, including -1, gives one level.
    if (parentId == 0) {
        layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        if (menu && recursionDepth != 0) {
            for (QAction* action : menu->actions()) {
                sni::LayoutItem child;
                child.id = idOf(action);
                child.properties = only(properties(action), propertyNames);
                layout.children << child;
            }
        }
    } else if (QAction* action = actionOf(parentId)) {
        layout.properties = only(properties(action), propertyNames);
    }
    // The revision lets the panel match this layout against later LayoutUpdated signals.
    return revision;
}

sni::ItemPropertiesList DBusMenuExporter::GetGroupProperties(const QList<int>& wanted, const QStringList& propertyNames)
{
    sni::ItemPropertiesList result;
    // Unknown ids are dropped from the result rather than reported.
    for (int id : wanted)
        if (QAction* action = actionOf(id))
            result << sni::ItemProperties{id, only(properties(action), propertyNames)};
    return result;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString& name)
{
    QAction* action = actionOf(id);
    // An unknown id answers an empty string rather than an error.
    return QDBusVariant(action ? properties(action).value(name) : QVariant(QString()));
}

void DBusMenuExporter::Event(int id, const QString& eventId, const QDBusVariant&, uint)
{
    // Only clicks act; any other event id is ignored.
    if (eventId != QLatin1String("clicked"))
        return;
    // The panel drew the menu, so the click never passed the app's own windows.
    UserInput::noted();
    // The QPointer lets the deferred call see whether the action was deleted before the timer
    // fired.
    QPointer<QAction> action = actionOf(id);
    // After the reply: the action may open a dialog that turns the event loop for long.
    if (action && action->isEnabled())
        QTimer::singleShot(0, action, [action] {
            if (action)
                action->trigger();
        });
}

QList<int> DBusMenuExporter::EventGroup(const sni::Events& events)
{
    QList<int> errors;
    for (const sni::Event& event : events) {
        // Id 0 is the root and is always accepted. An unknown nonzero id goes into the returned
        // error list; the other events are dispatched in order.
        if (event.id != 0 && !actionOf(event.id))
            errors << event.id;
        else
            Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return errors;
}

bool DBusMenuExporter::AboutToShow(int id)
{
    // The menu is about to be read: the app asks for fresh state, as for its own menu.
    if (id == 0 && menu)
        emit menu->aboutToShow();
    // False tells the panel that no layout update is needed now; updates arrive through changed().
    return false;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int>& wanted, QList<int>& idErrors)
{
    // Every id is accepted and none is reported as an error; the returned list of ids needing an
    // update is always empty.
    idErrors.clear();
    for (int id : wanted)
        AboutToShow(id);
    return {};
}

void DBusMenuExporter::changed()
{
    // Coalesces updates: several changed signals in one event-loop turn schedule a single update.
    if (updatePending)
        return;
    updatePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so a change made while this runs schedules a fresh pass.
        updatePending = false;
        if (!menu)
            return;
        sni::ItemPropertiesList updated;
        // Sends every action's full properties, because the signal does not say which action
        // changed.
        for (QAction* action : menu->actions())
            updated << sni::ItemProperties{idOf(action), properties(action)};
        emit ItemsPropertiesUpdated(updated, {});
        // Items shown or hidden change the layout; panels read it again.
        emit LayoutUpdated(++revision, 0);
    });
}

// ---- the item -----------------------------------------------------------------------

const QString StatusNotifierItem::watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

StatusNotifierItem::StatusNotifierItem(QMenu* menu, const QString& id, const QString& title, QObject* parent)
    : QObject(parent)
    , menu(menu)
    , bus(QDBusConnection::sessionBus())
    , itemId(id)
    , itemTitle(title)
{
    // Without a session bus the item stays inert: there is no exporter, onBus stays false, and the
    // destructor unregisters nothing.
    registerTypes();
    if (!bus.isConnected())
        return;
    exporter = new DBusMenuExporter(menu, this);
    // The name panels know items by: "org.kde.StatusNotifierItem-<pid>-<n>".
    static int count = 0;
    // The counter keeps names unique when one process has several items. For example, the second
    // item of pid 4242 is "org.kde.StatusNotifierItem-4242-2".
    service = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
    const auto everything = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                          | QDBusConnection::ExportAllProperties;
    // The && chain stops at the first failure; the cleanup below undoes whichever object paths
    // were registered.
    onBus = bus.registerObject(itemPath, this, everything) && bus.registerObject(menuObjectPath, exporter, everything)
         && bus.registerService(service);
    if (!onBus) {
        bus.unregisterObject(itemPath);
        bus.unregisterObject(menuObjectPath);
        return;
    }
    // A panel that starts later, or starts again, gets the item as soon as its watcher is
    // on the bus.
    watch = new QDBusServiceWatcher(watcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Every owner change bumps the generation first, so answers to calls made for the previous
    // owner are discarded. An empty new owner means the watcher left.
    connect(watch, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                ++watcherGeneration;
                if (owner.isEmpty())
                    setPresent(false);
                else
                    watcherAppeared();
            });
    // When a host arrives at an existing watcher, registering again lets the host check below
    // report that a panel now shows items.
    bus.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(watcherAppeared()));
    // Known at once, so the app never offers Qt's own item beside this one; whether the
    // watcher has a panel behind it comes with its answer.
    if (bus.interface()->isServiceRegistered(watcherService)) {
        // Set directly rather than through setPresent, because no receiver can be connected while
        // the constructor runs. The watcher's answer may still set it to false.
        present = true;
        watcherAppeared();
    }
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Mirrors the constructor: only a fully registered item has a service and paths to release.
    if (!onBus)
        return;
    bus.unregisterService(service);
    bus.unregisterObject(itemPath);
    bus.unregisterObject(menuObjectPath);
}

void StatusNotifierItem::watcherAppeared()
{
    QDBusMessage registration = QDBusMessage::createMethodCall(watcherService, watcherPath, watcherService,
                                                               QStringLiteral("RegisterStatusNotifierItem"));
    // The item is identified to the watcher by its service name.
    registration << service;
    // The watcher may go (or go and come) before it answers; what a gone one said, or
    // failed to say, no longer counts.
    const quint64 generation = watcherGeneration;
    // Each call gets its own watcher object, parented to the item and freed with deleteLater in
    // its handler. The call times out after 5000 ms.
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(registration, 5000), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, generation] {
        call->deleteLater();
        if (generation != watcherGeneration)
            return;
        // A failed registration means no tray for this item, whatever the watcher's host state.
        if (call->isError()) {
            setPresent(false);
            return;
        }
        // A watcher without a panel to show items (a desktop's service without its
        // panel) is no tray.
        QDBusMessage get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        // Properties.Get takes the interface name, then the property name; the watcher's interface
        // has the same name as its service.
        get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        auto* host = new QDBusPendingCallWatcher(bus.asyncCall(get, 5000), this);
        connect(host, &QDBusPendingCallWatcher::finished, this, [this, host, generation] {
            host->deleteLater();
            if (generation != watcherGeneration)
                return;
            const QDBusPendingReply<QDBusVariant> reply = *host;
            // A watcher that does not say is taken at its word that it shows items.
            setPresent(reply.isError() || reply.value().variant().toBool());
        });
    });
}

void StatusNotifierItem::setPresent(bool value)
{
    // hostChanged fires only on a real change, so repeated registrations with the same outcome
    // stay silent.
    if (present == value)
        return;
    present = value;
    emit hostChanged(present);
}

void StatusNotifierItem::setIcon(const QString& name, const QString& path, const QIcon& pixmaps)
{
    icon = name;
    themePath = path;
    images = imagesOf(pixmaps);
    // Both signals fire because the attention icon properties read the same name and pixmaps.
    emit NewIcon();
    emit NewAttentionIcon();
}

void StatusNotifierItem::setToolTip(const QString& text)
{
    // Equal text sends nothing, so panels are not asked to read the tooltip again.
    if (text == tip)
        return;
    tip = text;
    emit NewToolTip();
}

void StatusNotifierItem::setNeedsAttention(bool value)
{
    if (attention == value)
        return;
    attention = value;
    // NewStatus carries the new status string, "NeedsAttention" or "Active".
    emit NewStatus(status());
}

sni::ToolTip StatusNotifierItem::toolTip() const
{
    // Pictures go into the tooltip only when there is no icon name; with a name, the panel draws
    // the icon from the theme.
    return {icon, icon.isEmpty() ? images : sni::Images{}, itemTitle, tip};
}

QDBusObjectPath StatusNotifierItem::menuPath() const
{
    return QDBusObjectPath(menuObjectPath);
}

sni::Images StatusNotifierItem::imagesOf(const QIcon& icon)
{
    sni::Images result;
    // Six square sizes give panels a choice; a size the icon cannot render is skipped.
    for (int side : {16, 22, 24, 32, 48, 64}) {
        const QImage image = icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        // In Format_ARGB32 each pixel is 4 bytes and scanlines need no padding, so sizeInBytes
        // equals width × height × 4, the range indexed below.
        QByteArray bytes(image.sizeInBytes(), Qt::Uninitialized);
        // ARGB in network byte order, whatever the machine's.
        for (int y = 0; y < image.height(); ++y) {
            // Each pixel is read as one native 32-bit word with alpha in the top byte, so writing
            // it big-endian gives the bytes A, R, G, B. Example: 0x80FF0000 is written as 80 FF 00
            // 00.
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                qToBigEndian(line[x], bytes.data() + (y * image.width() + x) * 4);
        }
        result << sni::Image{image.width(), image.height(), bytes};
    }
    return result;
}

void StatusNotifierItem::ContextMenu(int x, int y)
{
    // The click is noted as user input, because the panel handled it outside the app's windows.
    UserInput::noted();
    emit menuRequested(QPoint(x, y));
}

void StatusNotifierItem::Activate(int x, int y)
{
    UserInput::noted();
    // The item is a menu: a panel that still sends a left click gets the same menu.
    emit menuRequested(QPoint(x, y));
}

// Middle clicks and scrolling are accepted and ignored.
void StatusNotifierItem::SecondaryActivate(int, int) {}

void StatusNotifierItem::Scroll(int, const QString&) {}

// An empty token leaves the environment as it was, so any earlier token stays in place.
void StatusNotifierItem::ProvideXdgActivationToken(const QString& token)
{
    // What Qt's Wayland windows use when they next ask to be activated.
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
}
