#include "PrivateDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The real app binary on a real X server of its own, with a session bus of its own:
// what a user sees on a desktop with no tray, and what a StatusNotifier tray gets.

namespace {
const QString windowTitle = QStringLiteral("Korvela Server");
constexpr int patienceMs = 30000; // the sanitizer build starts slowly on a loaded machine

// The app in a throwaway home on a private display and bus; its backend is a script.
struct AppOnDesktop {
    ScriptResources resources;
    TestHome home{resources.path()};
    QTemporaryDir runtime;
    VirtualDisplay display;
    SessionBus bus;
    QProcess app;

    AppOnDesktop()
    {
        resources.script("exec sleep 120\n");
        home.writeData(QStringLiteral(".welcome-done"), {}); // no welcome over the desktop
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        app.setStandardOutputFile(QProcess::nullDevice());
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~AppOnDesktop()
    {
        // A normal end, so the app stops its backend while its display still exists.
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(patienceMs))
                app.kill();
            app.waitForFinished();
        }
    }
    bool ready() const { return display.isReady() && bus.isReady(); }
    QString readyFile() const { return QDir(home.path()).filePath(QStringLiteral("ready")); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Nothing of the desktop the tests run on.
        for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "XDG_CURRENT_DESKTOP",
                                 "DESKTOP_SESSION", "XDG_SESSION_TYPE", "QT_QPA_PLATFORMTHEME"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("KORVELA_SERVER_PORT"), QString::number(home.locations().serverPort));
        env.insert(QStringLiteral("KORVELA_OLLAMA_URL"), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        env.insert(QStringLiteral("KORVELA_STOP_GRACE_MS"), QStringLiteral("3000"));
        // No wait for a tray: the decision comes on the event loop's first turn, before
        // the ready file is written, so once the file is there the window has been
        // shown, or will never be.
        env.insert(QStringLiteral("KORVELA_TRAY_WAIT_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("KORVELA_READY_FILE"), readyFile());
        return env;
    }
    void start()
    {
        app.setProcessEnvironment(environment());
        app.start(QStringLiteral(KORVELA_APP_BINARY), {});
    }
    // What the launcher entry does once the app runs: start it again, without arguments.
    int startAgain() const
    {
        QProcess other;
        other.setProcessEnvironment(environment());
        other.setStandardOutputFile(QProcess::nullDevice());
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start(QStringLiteral(KORVELA_APP_BINARY), {});
        if (!other.waitForFinished(patienceMs)) {
            other.kill();
            other.waitForFinished();
            return -1;
        }
        return other.exitStatus() == QProcess::NormalExit ? other.exitCode() : -1;
    }
};

// A StatusNotifier tray as far as the app cares: the watcher a panel provides, which
// items register with.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

public:
    struct Item {
        QString service;
        QString path;
    };
    QList<Item> items;

    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const
    {
        QStringList names;
        for (const Item& item : items)
            names << item.service + item.path;
        return names;
    }

public slots:
    // Items name either their bus name (the object then sits at /StatusNotifierItem) or
    // an object path on the caller's connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message)
    {
        const bool isPath = serviceOrPath.startsWith(QLatin1Char('/'));
        items << Item{isPath ? message.service() : serviceOrPath,
                      isPath ? serviceOrPath : QStringLiteral("/StatusNotifierItem")};
        emit StatusNotifierItemRegistered(items.last().service + items.last().path);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();
};

// A connection of the test's own to the private bus, closed when it goes.
struct BusClient {
    QString name;
    QDBusConnection connection;
    explicit BusClient(const QString& address)
        : name(QStringLiteral("tst-no-tray-%1").arg(counter()++))
        , connection(QDBusConnection::connectToBus(address, name))
    {
    }
    ~BusClient() { QDBusConnection::disconnectFromBus(name); }
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    // Calls without blocking the event loop: the app may call our watcher meanwhile.
    QDBusMessage call(const QDBusMessage& message) const
    {
        QDBusPendingCall pending = connection.asyncCall(message, patienceMs);
        QDeadlineTimer deadline(patienceMs + 1000);
        while (!pending.isFinished() && !deadline.hasExpired())
            QTest::qWait(20);
        return pending.isFinished() ? pending.reply() : QDBusMessage();
    }
};

// One entry of a com.canonical.dbusmenu layout: (id, properties, children).
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    QList<MenuEntry> children;
};

MenuEntry readEntry(const QDBusArgument& argument)
{
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        entry.children << readEntry(qvariant_cast<QDBusArgument>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return entry;
}

// The labels of the visible entries, as the tray shows them.
QStringList visibleLabels(const MenuEntry& root)
{
    QStringList labels;
    for (const MenuEntry& entry : root.children) {
        if (!entry.properties.value(QStringLiteral("visible"), true).toBool()
            || entry.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator"))
            continue;
        labels << entry.properties.value(QStringLiteral("label")).toString();
    }
    return labels;
}
} // namespace

class NoTrayTest : public QObject {
    Q_OBJECT
private slots:
    // No tray of either kind: the status window stands in, and a second start brings it
    // forward whether the user closed it or another window covers it.
    void statusWindowWithoutATray_data()
    {
        QTest::addColumn<bool>("covered");
        QTest::newRow("closed") << false;
        QTest::newRow("covered") << true;
    }
    void statusWindowWithoutATray()
    {
        QFETCH(bool, covered);
        AppOnDesktop run;
        QVERIFY(run.ready());
        run.start();
        QVERIFY(run.app.waitForStarted(patienceMs));
        const qint64 pid = run.app.processId();

        uint32_t window = 0;
        QTRY_VERIFY_WITH_TIMEOUT((window = run.display.viewableWindow(pid, windowTitle)) != 0, patienceMs);
        QVERIFY(run.display.isTopmost(window));
        // The launcher entry's identity: the class's instance is its name, and the window
        // carries the app's icon.
        QCOMPARE(run.display.property(window, "WM_CLASS").split('\0').value(0), QByteArray("korvela-server"));
        QVERIFY(run.display.property(window, "_NET_WM_ICON").size() > 16 * 16 * 4);

        if (covered) {
            run.display.cover();
            QVERIFY(!run.display.isTopmost(window));
        } else {
            run.display.close(window);
            QTRY_VERIFY_WITH_TIMEOUT(run.display.viewableWindow(pid, windowTitle) == 0, patienceMs);
            QCOMPARE(run.app.state(), QProcess::Running); // closing only hides it
        }

        QCOMPARE(run.startAgain(), 0);
        // Closing destroys the window's X counterpart; showing again makes a new one.
        QTRY_VERIFY_WITH_TIMEOUT(run.display.isTopmost(run.display.viewableWindow(pid, windowTitle)), patienceMs);
        QCOMPARE(run.app.state(), QProcess::Running);
    }

    // A panel that starts after the app (the race at login) gets the item within moments,
    // and so does one that starts again; the status window that stood in meanwhile goes.
    // The item says what a panel needs to show it well: its face by name and as
    // pictures, the status line as its tooltip, and that it is a menu, so a left click
    // opens the same menu as a right click.
    void statusNotifierTrayThatComesLate()
    {
        const QString status = QStringLiteral("Active");
        const QString iconName = QStringLiteral("korvela-server-tray-and-arrow-down-symbolic");
        AppOnDesktop run;
        QVERIFY(run.ready());
        // The symbolic faces where a build tree has them.
        QVERIFY(QFile::link(QStringLiteral(KORVELA_BUILD_RESOURCES "/icons"),
                            QDir(run.resources.path()).filePath(QStringLiteral("icons"))));
        run.start();
        QVERIFY(run.app.waitForStarted(patienceMs));
        const qint64 pid = run.app.processId();
        // No tray of any kind yet: the window stands in.
        QTRY_VERIFY_WITH_TIMEOUT(run.display.viewableWindow(pid, windowTitle) != 0, patienceMs);

        BusClient client(run.bus.address());
        Watcher watcher;
        QVERIFY(client.connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                                     | QDBusConnection::ExportAllProperties));
        QVERIFY(client.connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.items.isEmpty(), patienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(run.display.viewableWindow(pid, windowTitle) == 0, patienceMs);
        const Watcher::Item item = watcher.items.first();

        const auto property = [&](const char* name) {
            QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path,
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
            get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
            return qvariant_cast<QDBusVariant>(client.call(get).arguments().value(0)).variant();
        };
        QCOMPARE(property("Id").toString(), QStringLiteral("korvela-server"));
        QCOMPARE(property("Title").toString(), QStringLiteral("Korvela Server"));
        QCOMPARE(property("ItemIsMenu").toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(property("Status").toString(), status, patienceMs);
        // The running app's face, before or after its backend answers (the filled one).
        const QStringList runningFaces{iconName, QStringLiteral("korvela-server-tray-and-arrow-down-fill-symbolic")};
        QTRY_VERIFY_WITH_TIMEOUT(runningFaces.contains(property("IconName").toString()), patienceMs);
        const QString shownName = property("IconName").toString();
        QVERIFY(QFileInfo::exists(property("IconThemePath").toString() + QStringLiteral("/hicolor/symbolic/apps/")
                                  + shownName + QStringLiteral(".svg")));
        // Pictures too, for panels that take no names: several sizes, ARGB, square.
        const QDBusArgument pixmaps = qvariant_cast<QDBusArgument>(property("IconPixmap"));
        int pictures = 0;
        pixmaps.beginArray();
        while (!pixmaps.atEnd()) {
            int width = 0, height = 0;
            QByteArray bytes;
            pixmaps.beginStructure();
            pixmaps >> width >> height >> bytes;
            pixmaps.endStructure();
            QCOMPARE(width, height);
            QCOMPARE(bytes.size(), qsizetype(width) * height * 4);
            ++pictures;
        }
        pixmaps.endArray();
        QVERIFY(pictures >= 2);
        // The tooltip: the app's name over the status line.
        const QDBusArgument tip = qvariant_cast<QDBusArgument>(property("ToolTip"));
        QString tipIcon, tipTitle, tipText;
        tip.beginStructure();
        tip >> tipIcon;
        tip.beginArray();
        while (!tip.atEnd()) {
            tip.beginStructure();
            int w = 0, h = 0;
            QByteArray b;
            tip >> w >> h >> b;
            tip.endStructure();
        }
        tip.endArray();
        tip >> tipTitle >> tipText;
        tip.endStructure();
        QCOMPARE(tipTitle, QStringLiteral("Korvela Server"));
        QVERIFY2(!tipText.isEmpty() && tipText != tipTitle, qPrintable(tipText));

        // The panel starts again: a new watcher gets the item again.
        const qsizetype before = watcher.items.size();
        QVERIFY(client.connection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QVERIFY(client.connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.items.size() > before, patienceMs);

        // The panel goes for good: the window stands in again.
        QVERIFY(client.connection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QTRY_VERIFY_WITH_TIMEOUT(run.display.viewableWindow(pid, windowTitle) != 0, patienceMs);
    }

    // A StatusNotifier tray on the session bus: the app registers its item, the item's
    // menu carries the app's entries, and no status window appears.
    void statusNotifierTrayGetsTheMenu()
    {
        AppOnDesktop run;
        QVERIFY(run.ready());
        BusClient client(run.bus.address());
        QVERIFY(client.connection.isConnected());
        Watcher watcher;
        QVERIFY(client.connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                                     | QDBusConnection::ExportAllProperties));
        QVERIFY(client.connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        run.start();
        QVERIFY(run.app.waitForStarted(patienceMs));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.items.isEmpty(), patienceMs);
        const Watcher::Item item = watcher.items.first();

        QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage menuReply = client.call(get);
        QCOMPARE(menuReply.type(), QDBusMessage::ReplyMessage);
        const QString menuPath = qvariant_cast<QDBusObjectPath>(
                                     qvariant_cast<QDBusVariant>(menuReply.arguments().value(0)).variant())
                                     .path();
        QVERIFY(menuPath.startsWith(QLatin1Char('/')));

        QDBusMessage getLayout = QDBusMessage::createMethodCall(item.service, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                                QStringLiteral("GetLayout"));
        getLayout << 0 << -1 << QStringList();
        const QDBusMessage layoutReply = client.call(getLayout);
        QCOMPARE(layoutReply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(layoutReply.arguments().size(), 2);
        const QStringList labels = visibleLabels(readEntry(qvariant_cast<QDBusArgument>(layoutReply.arguments().at(1))));

        // The entries a user reaches through the tray, in the menu's order.
        const QStringList expected = {
            QStringLiteral("Открыть Korvela"),          QStringLiteral("Скопировать пароль для входа"),
            QStringLiteral("Удалённый доступ…"),        QStringLiteral("Устройства…"),
            QStringLiteral("Модели для работы…"),       QStringLiteral("Проверить обновление…"),
            QStringLiteral("Показать журнал"),          QStringLiteral("Папка с данными"),
            QStringLiteral("Запускать при включении компьютера"), QStringLiteral("Выйти и остановить сервер"),
        };
        // The start-at-login item is a toggle with its state.
        const MenuEntry root = readEntry(qvariant_cast<QDBusArgument>(layoutReply.arguments().at(1)));
        bool toggle = false;
        for (const MenuEntry& entry : root.children)
            if (entry.properties.value(QStringLiteral("label")).toString() == QStringLiteral("Запускать при включении компьютера"))
                toggle = entry.properties.value(QStringLiteral("toggle-type")).toString() == QStringLiteral("checkmark")
                      && entry.properties.contains(QStringLiteral("toggle-state"));
        QVERIFY(toggle);
        qsizetype at = -1;
        for (const QString& entry : expected) {
            const qsizetype found = labels.indexOf(entry);
            QVERIFY2(found > at, qPrintable(QStringLiteral("«%1» missing or out of order in %2")
                                                .arg(entry, labels.join(QStringLiteral(" | ")))));
            at = found;
        }

        // The tray decision is taken before the ready file is written.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run.readyFile()), patienceMs);
        QCOMPARE(client.call(getLayout).type(), QDBusMessage::ReplyMessage); // the app turned its loop again
        QCOMPARE(run.display.viewableWindow(run.app.processId(), windowTitle), 0u);
    }
};

KORVELA_TEST(NoTrayTest)
#include "tst_no_tray.moc"
