// The menu's "Устройства…" reaches the device flow.
#include "app/AppDelegate.h"
#include "devices/DevicesFlow.h"
#include "support/DeviceBackend.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAction>
#include <QTest>

class DevicesItemTest : public QObject {
    Q_OBJECT
private slots:
    void menuItemOpensTheDialog()
    {
        TestHome home;
        DeviceBackend backend{home};
        ScriptedDesktop desktop;
        AppDelegate delegate{desktop, {.refreshIntervalMs = 60000}};
        delegate.buildMenu();
        // The answer is queued before the trigger, so the scripted desktop answers the devices
        // dialog with "Готово".
        desktop.answer(QStringLiteral("Готово"));
        delegate.devicesItem()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!delegate.devices().busy(), 20000);
        QStringList titles;
        for (const Alert& a : desktop.alerts)
            titles << a.title;
        // Exactly one alert, titled "Устройства", must have been shown once the flow is no longer
        // busy.
        QCOMPARE(titles, QStringList{QStringLiteral("Устройства")});
    }
};

KORVELA_TEST(DevicesItemTest)
#include "tst_devices_item.moc"
