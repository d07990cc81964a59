// Quitting ends things in order: the update watch, the model download, the backend (the
// daemon still up while it stops), then the app's own network daemon.
#include "app/AppDelegate.h"
#include "models/ModelsFlow.h"
#include "support/OllamaDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "update/UpdateFlow.h"

#include <QDir>
#include <QNetworkReply>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

class ShutdownTest : public QObject {
    Q_OBJECT
private slots:
    void endsInOrder()
    {
        TailscaleDouble tailscale;
        // The backend takes a moment to end, so the shutdown is seen while it stops.
        QDir(tailscale.resources()).mkpath(QStringLiteral("backend"));
        writeScript(QDir(tailscale.resources()).filePath(QStringLiteral("python/bin/python3")),
                    "trap 'sleep 0.5; exit 0' TERM\nwhile :; do sleep 0.1; done\n");
        TestHome home(tailscale.resources());
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("m"), OllamaDouble::steady(1000, 50));

        ScriptedDesktop desktop;
        AppDelegate delegate(desktop, {.refreshIntervalMs = 60000});
        delegate.applicationDidFinishLaunching();
        const std::optional<qint64> daemon = Tailnet::testing::daemonProcessId();
        QVERIFY(daemon);
        QVERIFY(delegate.server().running());
        delegate.update().watchInstalledUpdate(QStringLiteral("9.9"), 10min);
        QVERIFY(delegate.update().currentWatch());
        delegate.models().download(QStringList{QStringLiteral("m")}, 0);
        QTRY_VERIFY(delegate.models().runningDownload() && delegate.models().runningDownload()->isRunning() && !ollama.pulled.isEmpty());

        // The first event-loop turn of the shutdown is the backend's grace period.
        struct Seen {
            bool watchEnded = false, downloadCancelled = false, backendStopping = false, daemonUp = false;
        };
        std::optional<Seen> seen;
        QTimer probe;
        probe.setInterval(0);
        connect(&probe, &QTimer::timeout, [&] {
            if (seen)
                return;
            seen = Seen{!delegate.update().currentWatch(), !delegate.models().runningDownload() || !delegate.models().runningDownload()->isRunning(),
                        delegate.server().running(), TailscaleDouble::alive(*daemon)};
        });
        probe.start();
        delegate.applicationWillTerminate();
        probe.stop();

        QVERIFY(seen);
        QVERIFY(seen->watchEnded);
        QVERIFY(seen->downloadCancelled);
        QVERIFY(seen->backendStopping);
        QVERIFY(seen->daemonUp);
        QVERIFY(!delegate.server().running());
        QVERIFY(TailscaleDouble::waitGone(*daemon, 5000));
        QTest::qWait(100);
        QVERIFY(desktop.alerts.isEmpty()); // a cancelled download is not reported at quit
    }
};

KORVELA_TEST(ShutdownTest)
#include "tst_shutdown.moc"
