/*
 * Runs the tailnet layer against a Tailscale double: each test starts a private daemon or uses the
 * installed client, sends commands through Tailnet::async so they run on the queue, and waits on
 * the main thread for the callback before checking the result. The helpers polled and queued both
 * block with QTest::qWaitFor for up to 20000 ms. If polled's work ever runs on the main thread it
 * sets an atomic flag, and cleanup checks that flag after each test. State snapshots are compared
 * with whole-struct equality against the signedOut and running builders.
 */
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>
#include <QThread>

#include <atomic>

// The private daemon, the queue and the state together, against the doubles as later
// steps drive them (joining with a key, publishing, logging out).
class TailnetRoadTest : public QObject {
    Q_OBJECT
private:
    // state() on the queue, delivered back on the main thread.
    Tailnet::State polled()
    {
        std::optional<Tailnet::State> result;
        Tailnet::async<Tailnet::State>(
            this,
            [this] {
                // The flag is atomic because it is written on the queue's thread and read in
                // cleanup on the main thread.
                if (QThread::currentThread() == QCoreApplication::instance()->thread())
                    blockedMain = true;
                return Tailnet::state();
            },
            [&](Tailnet::State s) { result = s; });
        // On timeout a default State is returned, so the caller's equality check fails instead of
        // hanging.
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
            return Tailnet::State{};
        return *result;
    }

    // The timeout argument only goes to Tailnet::run; the wait in this helper stays at 20000 ms
    // whatever it is.
    Tailnet::Result queued(const QStringList& args, int timeout = 20)
    {
        std::optional<Tailnet::Result> result;
        Tailnet::async<Tailnet::Result>(
            this, [=] { return Tailnet::run(args, timeout); }, [&](Tailnet::Result r) { result = r; });
        [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return result.has_value(); }, 20000);
        // With no answer, status -1 and the text "no answer" make the caller's comparison fail.
        return result.value_or(Tailnet::Result{-1, QStringLiteral("no answer")});
    }

    std::atomic<bool> blockedMain{false};

    // Signed out: "serve status" gives no answer then.
    static Tailnet::State signedOut()
    {
        // Only the first flag is set, and servingKnown is cleared so equality also checks that
        // serving was never reported.
        Tailnet::State state{true};
        state.servingKnown = false;
        return state;
    }
    static Tailnet::State running(const QString& name, bool serving)
    {
        Tailnet::State state{true, true, name, serving};
        state.client = Tailnet::Client::Running;
        return state;
    }

private slots:
    void cleanup()
    {
        Tailnet::testing::forgetDaemon();
        // Checked after every test, so a single main-thread state() call in any test fails it.
        QVERIFY(!blockedMain);
    }

    void joinPublishAndLeave()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        tailscale.set(QStringLiteral("keys"), QJsonObject{{"key-fresh", "valid"}, {"key-old", "expired"}});
        Tailnet::startDaemonIfNeeded();
        QVERIFY(TailscaleDouble::waitForFile(Tailnet::socketFile(), 10000));
        QTRY_VERIFY_WITH_TIMEOUT(Tailnet::daemonAlive(), 10000);
        QVERIFY(polled() == signedOut());

        const QStringList join = {"up", "--login-server", "https://gate.example.org", "--authkey", "key-old",
                                  "--accept-routes=false", "--reset", "--hostname", "office-mac"};
        Tailnet::Result joined = queued(join);
        QCOMPARE(joined.status, 1);
        QVERIFY(joined.output.contains(QLatin1String("authkey expired")));

        QStringList withFreshKey = join;
        // Index 4 is the value after --authkey, so only the key changes and the other flags stay
        // the same.
        withFreshKey[4] = QStringLiteral("key-fresh");
        QCOMPARE(queued(withFreshKey).status, 0);
        const QString name = QStringLiteral("office-mac.tail0000.ts.net");
        QVERIFY(polled() == running(name, false));
        // Running the same key a second time must be rejected as reused, even though the node is
        // already joined.
        joined = queued(withFreshKey);
        QVERIFY(joined.output.contains(QLatin1String("authkey already used")));

        const QString target = QStringLiteral("http://127.0.0.1:%1").arg(home.locations().serverPort);
        QCOMPARE(queued({"serve", "--bg", "--https=443", target}, 120).status, 0);
        QVERIFY(polled() == running(name, true));

        QCOMPARE(queued({"serve", "--https=443", "off"}).status, 0);
        QCOMPARE(queued({"serve", "--http=80", "off"}).status, 1);  // nothing was published there
        QVERIFY(polled() == running(name, false));

        QCOMPARE(queued({"logout"}).status, 0);
        QVERIFY(polled() == signedOut());

        // Every call went through the private daemon's socket.
        for (const QStringList& call : tailscale.toolCalls())
            QVERIFY(call.first().startsWith(QLatin1String("--socket")));
        Tailnet::stopDaemon();
    }

    void signInPrintsALinkAndWaits()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // With this set, the double answers up with a sign-in link and then completes the login
        // after the delay, so the command can return 0.
        tailscale.set(QStringLiteral("loginCompletesAfter"), 0.2);
        const Tailnet::Result result =
            queued({"up", "--accept-routes=false", "--login-server", "https://gate.example.org", "--reset"});
        QCOMPARE(result.status, 0);
        // The link must appear on its own tab-indented line, and the full output is printed when
        // the check fails.
        QVERIFY2(result.output.contains(QLatin1String("\thttps://gate.example.org/a/double0001\n")),
                 qPrintable(result.output));
        QVERIFY(polled().connected);
    }
};

KORVELA_TEST(TailnetRoadTest)
#include "tst_road.moc"
