// The app against the real development backend: start, healthy, password written
// privately, stopped without a trace.
#include "app/AppDelegate.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "supervisor/Probes.h"

#include <QFileInfo>
#include <QTest>

#include <csignal>

class BackendRoadTest : public QObject {
    Q_OBJECT
private slots:
    // Runs the real backend through the delegate's launch and terminate calls, then checks what is
    // left after the delegate is destroyed.
    void startsHealthyAndStopsClean()
    {
        TestHome home;
        ScriptedDesktop desktop;
        // The process id is kept outside the block so the check after the delegate's destruction
        // can still use it.
        qint64 pid = 0;
        {
            AppDelegate delegate(desktop);
            delegate.applicationDidFinishLaunching();
            // On failure the server's own failure text is shown as the message.
            QVERIFY2(delegate.server().running(), qPrintable(delegate.server().failure().value_or(QString())));
            pid = delegate.server().process()->processId();
            QVERIFY(waitUntilHealthy(delegate.server(), 15000));
            QVERIFY(QFileInfo::exists(home.locations().secretsFile));
            // The secrets file must be 0600 and the data folder 0700.
            QCOMPARE(fileMode(home.locations().secretsFile), 0600);
            QCOMPARE(fileMode(home.locations().dataFolder), 0700);
            QVERIFY(loginToken().has_value());
            QVERIFY(!loginToken()->isEmpty());
            delegate.applicationWillTerminate();
            QVERIFY(!delegate.server().running());
            QVERIFY(!delegate.server().failure());
        }
        // Signal 0 sends nothing and only asks whether the process exists; a non-zero result means
        // it is gone.
        QVERIFY(::kill(static_cast<pid_t>(pid), 0) != 0);
        QVERIFY(QFileInfo(home.locations().logFile).size() > 0);
    }
};

KORVELA_TEST(BackendRoadTest)
#include "tst_backend_road.moc"
