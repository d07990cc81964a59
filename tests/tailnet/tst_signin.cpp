/*
 * Covers browser sign-in through Tailnet::login, joining with a key through Tailnet::connect and
 * the wording of its failures, removal of leftover key files, and comparison of server addresses.
 * Each test runs against a scripted tool double in a throwaway home. login is asynchronous: it
 * hands one outcome to a callback tied to a receiver object and guarded by a watchdog. The test
 * therefore waits for the delivery, then for the logged calls, then makes sure no second delivery
 * follows. connect blocks and returns a verdict with a message. Its test walks every logged call
 * to check that the key travels only through a short-lived owner-only file in
 * Tailnet::keyFolder().
 */
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <QThread>

#include <memory>

namespace {
const QString none = QStringLiteral("<none>");
// Expected wording whenever the tool cannot be reached or gives nothing usable: no tool, a stopped
// daemon, an expired watchdog and endless output all end in it.
const QString noAnswer = QStringLiteral("Программа частной сети не отвечает. Убедитесь, что она установлена и запущена, затем повторите попытку.");
// Expected for pre auth key, preauth, revoked and unknown key failures; it wins over used when
// both kinds of words appear.
const QString invalid = QStringLiteral("Код недействителен — скорее всего, уже использован. Запросите новый");
const QString used = QStringLiteral("Код уже использован — запросите новый");
const QString expired = QStringLiteral("Срок кода истёк — запросите новый");
// Expected for context canceled, for empty or blank output, and for a join that runs past its
// limit.
const QString timeout = QStringLiteral("Шлюз не ответил за отведённое время. Проверьте адрес и доступность сервера.");
// Prefix of a refused sign-in; rows append the tool's cleaned-up words after the blank line.
const QString refusedSignIn = QStringLiteral("Программа частной сети отказалась начать вход.\n\n");
// Prefix of a refused join when no known key wording matches; the trimmed output follows it.
const QString refusedJoin = QStringLiteral("Подключиться не удалось. Программа частной сети ответила:\n\n");
// Long enough never to decide a row whose outcome the tool decides.
constexpr int patientWatchdogMs = 120000;

// What a sign-in delivered; shared with the callback so a late call finds it alive.
struct Deliveries {
    QStringList outcomes;
    // Starts true and is only ever ANDed, so a single delivery off the main thread leaves it
    // false.
    bool onMainThread = true;
};

// Flattens an outcome into the short text the rows compare. Link and approval add the URL, failed
// adds the reason, and done and denied are bare words. Failed leaves the switch and is handled by
// the return below it.
QString describe(const Tailnet::SignInOutcome& outcome)
{
    using Kind = Tailnet::SignInOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Link:
        // Link and Approval outcomes carry a link, so it is dereferenced without a check.
        return QStringLiteral("link ") + outcome.link->toString();
    case Kind::Done:
        return QStringLiteral("done");
    case Kind::AccessDenied:
        return QStringLiteral("denied");
    case Kind::Approval:
        return QStringLiteral("approval ") + outcome.link->toString();
    case Kind::Failed:
        break;
    }
    return QStringLiteral("failed ") + outcome.reason;
}

// Scripted answer printing output and exiting with exit; only a positive delay adds the delay key.
QJsonObject answer(const QString& output, int exit, double delay = 0)
{
    QJsonObject a{{"output", output}, {"exit", exit}};
    if (delay > 0)
        a.insert(QStringLiteral("delay"), delay);
    return a;
}

// value(0) gives an empty string for an empty argument list, so such a call never matches instead
// of reading out of range.
qsizetype count(const QList<QStringList>& calls, const QString& command)
{
    return std::count_if(calls.begin(), calls.end(), [&](const QStringList& c) { return c.value(0) == command; });
}

// Each key of control overwrites the double's value of the same name; other control keys stay as
// they were.
void merge(TailscaleDouble& tailscale, const QJsonObject& control)
{
    tailscale.changeControl([&](QJsonObject& c) {
        for (auto it = control.begin(); it != control.end(); ++it)
            c.insert(it.key(), it.value());
    });
}
} // namespace

class SignInTest : public QObject {
    Q_OBJECT
private slots:
    // Rows choose the client, an optional own server, control keys, scripted login answers and the
    // watchdog. They then give the delivered outcome, the last up call, and how many up and logout
    // calls run.
    void login_data()
    {
        QTest::addColumn<QString>("client");       // installed, none
        QTest::addColumn<QJsonValue>("server");    // a text, or null for none
        QTest::addColumn<QJsonObject>("control");  // merged into the control file
        QTest::addColumn<QJsonValue>("answers");   // scripted "login" answers; null: the double's own
        QTest::addColumn<int>("watchdogMs");
        QTest::addColumn<QString>("outcome");      // describe() of what is delivered
        // Arguments of the final up call, empty when no up call ran.
        QTest::addColumn<QStringList>("lastCall");
        QTest::addColumn<int>("logins");
        QTest::addColumn<int>("logouts");

        const QJsonValue own;
        // The up call for the default service when no reset is needed.
        const QStringList plain{"up", "--accept-routes=false"};
        const QStringList reset{"up", "--accept-routes=false", "--reset"};
        const QString serviceLink = QStringLiteral("link https://login.tailscale.com/a/double0001");
        const QString gate = QStringLiteral("https://gate.example.org");
        // An own server always adds --login-server with its address and --reset.
        const QStringList ownCall{"up", "--accept-routes=false", "--login-server", gate, "--reset"};
        // Signed in on the default service.
        const QJsonObject runningOnService{{"backendState", "Running"}, {"dnsName", "korvela.tail0000.ts.net."}};
        // Control still names the own server while nobody is signed in.
        const QJsonObject afterGate{{"loginServer", gate}, {"controlURL", gate}};
        // Signed in within the own server's network.
        QJsonObject runningOnGate = runningOnService;
        runningOnGate.insert(QStringLiteral("loginServer"), gate);
        runningOnGate.insert(QStringLiteral("controlURL"), gate);
        const int patient = patientWatchdogMs;

        // With no server the double prints its own link, and the plain up call runs once.
        QTest::newRow("service") << "installed" << QJsonValue() << QJsonObject{} << own << patient << serviceLink
                                 << plain << 1 << 0;
        // The link comes from the own server's host.
        QTest::newRow("own server") << "installed" << QJsonValue(gate) << QJsonObject{} << own << patient
                                    << "link https://gate.example.org/a/double0001" << ownCall << 1 << 0;
        // An empty server string behaves exactly like no server.
        QTest::newRow("empty server is no server")
            << "installed" << QJsonValue("") << QJsonObject{} << own << patient << serviceLink << plain << 1 << 0;
        // A trailing period stays part of the link rather than being cut off as punctuation.
        QTest::newRow("punctuation stays with the link")
            << "installed" << QJsonValue() << QJsonObject{{"loginURL", "https://login.tailscale.com/a/x1."}} << own
            << patient << "link https://login.tailscale.com/a/x1." << plain << 1 << 0;
        QTest::newRow("first word that is a link")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(answer("see http://a.example https:// https://b.example/x then https://c.example\n", 0))
            << patient << "link https://b.example/x" << plain << 1 << 0;
        // The reader may get the link's line in pieces: only the whole link is opened.
        QTest::newRow("a link that arrives in two pieces")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(QJsonObject{{"prefix", "To authenticate, visit:\n\n\thttps://login.tailscale.com/a/dou"},
                                      {"pause", 0.5},
                                      {"output", "ble0001\n\n"},
                                      {"hang", true}})
            << patient << serviceLink << plain << 1 << 0;
        // A version warning does not change the outcome or the call.
        QTest::newRow("a version warning changes nothing")
            << "installed" << QJsonValue() << QJsonObject{{"versionWarning", true}} << own << patient << serviceLink
            << plain << 1 << 0;
        // Plain http is accepted for the own server's own host and port.
        QTest::newRow("own server over plain http: its link")
            << "installed" << QJsonValue("http://gate.example.org:8080") << QJsonObject{} << own << patient
            << "link http://gate.example.org:8080/a/double0001"
            << QStringList{"up", "--accept-routes=false", "--login-server", "http://gate.example.org:8080", "--reset"}
            << 1 << 0;
        // No client: noAnswer is delivered and no up call is ever made.
        QTest::newRow("no tool") << "none" << QJsonValue() << QJsonObject{} << own << patient
                                 << "failed " + noAnswer << QStringList{} << 0 << 0;
        // A stopped daemon gives noAnswer after one up call.
        QTest::newRow("daemon not running")
            << "installed" << QJsonValue() << QJsonObject{{"systemDaemon", false}} << own << patient
            << "failed " + noAnswer << plain << 1 << 0;
        // A line without a link and then silence: the 500 ms watchdog decides, and the test checks
        // it did not decide earlier.
        QTest::newRow("no link in time")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(QJsonObject{{"output", "Starting…\n"}, {"hang", true}}) << 500 << "failed " + noAnswer
            << plain << 1 << 0;
        // A hundred million bytes with no link, then exit 1, still give noAnswer rather than a
        // refusal.
        QTest::newRow("talks without end: no answer")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(QJsonObject{{"bytes", 100000000}, {"exit", 1}}) << patient << "failed " + noAnswer << plain
            << 1 << 0;
        // An http link to a host other than the own server's, even on standard error, is ignored,
        // so the watchdog decides.
        QTest::newRow("an http link of another host is not opened")
            << "installed" << QJsonValue("http://gate.example.org:8080") << QJsonObject{}
            << QJsonValue(QJsonObject{{"error", "visit http://elsewhere.example:8080/a/1\n"}, {"hang", true}}) << 500
            << "failed " + noAnswer
            << QStringList{"up", "--accept-routes=false", "--login-server", "http://gate.example.org:8080", "--reset"}
            << 1 << 0;
        // Already running on the service with no server asked for: done with no link, after one up
        // call.
        QTest::newRow("already signed in: done at once")
            << "installed" << QJsonValue() << runningOnService << own << patient << "done" << plain << 1 << 0;
        // An exit of 0 without any link counts as done.
        QTest::newRow("ends without a link: done")
            << "installed" << QJsonValue() << QJsonObject{} << QJsonValue(answer("done\n", 0)) << patient << "done"
            << plain << 1 << 0;
        // The refusal text follows refusedSignIn, trimmed; since it does not ask for a logout,
        // there is no retry.
        QTest::newRow("fails without asking for a logout")
            << "installed" << QJsonValue() << QJsonObject{} << QJsonValue(answer("backend error: boom\n", 1))
            << patient << "failed " + refusedSignIn + "backend error: boom" << plain << 1 << 0;
        // Escape sequences, a bidirectional control character, the bell and the carriage return
        // are stripped, leaving only the words.
        QTest::newRow("refusal with control characters: text only")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(answer("\x1b[31mbackend error:\x1b[0m \u202Eboom\x07\r\n", 1)) << patient
            << "failed " + refusedSignIn + "backend error: boom" << plain << 1 << 0;
        // Signed in, the administrator's approval pending: the tool names the page for that,
        // which is no sign-in page to open.
        QTest::newRow("approval pending: the approval page")
            << "installed" << QJsonValue()
            << QJsonObject{{"backendState", "NeedsMachineAuth"}, {"dnsName", "korvela.tail0000.ts.net."}} << own
            << patient << "approval https://login.tailscale.com/admin/machines" << plain << 1 << 0;
        // With operator false the outcome is denied.
        QTest::newRow("access denied") << "installed" << QJsonValue() << QJsonObject{{"operator", false}} << own
                                       << patient << "denied" << plain << 1 << 0;
        // Control still names the own server, so a second up call with --reset follows the plain
        // one.
        QTest::newRow("service after an own server: retried with --reset")
            << "installed" << QJsonValue() << afterGate << own << patient << serviceLink << reset << 2 << 0;
        // Running on the own server and moving back to the service takes three up calls, the last
        // with --reset and --force-reauth.
        QTest::newRow("service while in an own network: --reset, then --force-reauth")
            << "installed" << QJsonValue() << runningOnGate << own << patient << serviceLink
            << QStringList{"up", "--accept-routes=false", "--reset", "--force-reauth"} << 3 << 0;
        // Running on the service and moving to an own server: two up calls, the second adding
        // --force-reauth.
        QTest::newRow("own server while in the service's network: --force-reauth")
            << "installed" << QJsonValue(gate) << runningOnService << own << patient
            << "link https://gate.example.org/a/double0001" << ownCall + QStringList{"--force-reauth"} << 2 << 0;
        // An answer saying someone is already logged in leads to one logout and a second up call;
        // the link then comes through.
        QTest::newRow("retried after a logout")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(QJsonArray{answer("error: already logged in as someone@example.org\n", 1), QJsonObject{}})
            << patient << serviceLink << plain << 2 << 1;
        // A second refusal is not retried again: two up calls, one logout, and the second answer's
        // words are reported.
        QTest::newRow("retried once only")
            << "installed" << QJsonValue() << QJsonObject{}
            << QJsonValue(QJsonArray{answer("run logout first\n", 1), answer("signed in with a different account\n", 1)})
            << patient << "failed " + refusedSignIn + "signed in with a different account" << plain << 2 << 1;
    }
    // Starts a sign-in with the row's settings and waits for the first delivery, then compares it.
    // It waits until the up calls are logged, then checks logouts and the last up call. Finally it
    // waits 300 ms to prove nothing else is delivered and, for watchdog rows, that the tool
    // processes end.
    void login()
    {
        QFETCH(QString, client);
        QFETCH(QJsonValue, server);
        QFETCH(QJsonObject, control);
        QFETCH(QJsonValue, answers);
        QFETCH(int, watchdogMs);
        QFETCH(QString, outcome);
        QFETCH(QStringList, lastCall);
        QFETCH(int, logins);
        QFETCH(int, logouts);

        TailscaleDouble tailscale;
        // Anything other than installed leaves the double without a client.
        if (client == QLatin1String("installed"))
            tailscale.useInstalledClient();
        TestHome home;
        // Control keys are merged before scripting so both are in place when login starts the
        // tool.
        merge(tailscale, control);
        if (!answers.isNull())
            tailscale.script(QStringLiteral("login"), answers);

        auto got = std::make_shared<Deliveries>();
        QElapsedTimer clock;
        clock.start();
        // Only a string server is passed on; an empty string still goes through and must act as
        // none.
        Tailnet::login(
            this, server.isString() ? std::optional(server.toString()) : std::nullopt,
            [got](const Tailnet::SignInOutcome& delivered) {
                // Records, for each delivery, whether it ran on the application's main thread.
                got->onMainThread = got->onMainThread && QThread::currentThread() == qApp->thread();
                got->outcomes << describe(delivered);
            },
            std::chrono::milliseconds(watchdogMs));
        // Allows the watchdog, capped at 60 s, plus 30 s more for the first delivery to arrive.
        QTRY_VERIFY_WITH_TIMEOUT(!got->outcomes.isEmpty(), qMin(watchdogMs, 60000) + 30000);
        QCOMPARE(got->outcomes.first(), outcome);
        // A short-watchdog row may not fail more than 50 ms before the watchdog expires, so the
        // watchdog and not the tool decided it.
        if (watchdogMs < patientWatchdogMs)
            QVERIFY2(clock.elapsed() >= watchdogMs - 50, "a failure before the watchdog");
        // Every call is logged once its process runs; a row decided by the watchdog may
        // get there before the tool has even started.
        QTRY_COMPARE_WITH_TIMEOUT(count(tailscale.toolCalls(), QStringLiteral("up")), qsizetype(logins), 30000);
        const QList<QStringList> calls = tailscale.toolCalls();
        QCOMPARE(count(calls, QStringLiteral("logout")), qsizetype(logouts));
        // Keeps the arguments of the last up call, or stays empty when none ran.
        QStringList last;
        for (const QStringList& call : calls) {
            if (call.value(0) == QLatin1String("up"))
                last = call;
        }
        QCOMPARE(last, lastCall);
        // Nothing more arrives: neither from the watchdog nor from another attempt.
        QTest::qWait(300);
        // Exactly one outcome reaches the callback.
        QCOMPARE(got->outcomes.size(), 1);
        QVERIFY(got->onMainThread);
        // A sign-in the watchdog gave up on leaves no tool waiting behind it.
        if (watchdogMs < patientWatchdogMs) {
            // Every up process the double logged must be gone within 20 s once the watchdog has
            // given up.
            for (const QJsonObject& call : tailscale.calls()) {
                if (call.value(QLatin1String("args")).toArray().first().toString() == QLatin1String("up"))
                    QVERIFY(TailscaleDouble::waitGone(call.value(QLatin1String("pid")).toInteger(), 20000));
            }
        }
    }

    // The receiver is destroyed right after login starts. After that, neither the link the double
    // prints nor the 600 ms watchdog may reach the callback.
    void loginDropsTheResultOnceTheReceiverIsGone()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        auto got = std::make_shared<Deliveries>();
        auto receiver = std::make_unique<QObject>();
        Tailnet::login(receiver.get(), std::nullopt, [got](const Tailnet::SignInOutcome& delivered) {
            got->outcomes << describe(delivered);
        }, std::chrono::milliseconds(600));
        receiver.reset();
        // Waits until the up call is logged, so the tool really ran after the receiver went away.
        QTRY_COMPARE_WITH_TIMEOUT(count(tailscale.toolCalls(), QStringLiteral("up")), 1, 30000);
        // The link is out (the double prints it first thing) and the watchdog's time is over.
        QTest::qWait(1000);
        // No outcome was delivered to the destroyed receiver.
        QVERIFY(got->outcomes.isEmpty());
    }

    // Maps raw join output to the message shown. The rows cover the invalid, used and expired
    // wordings, the daemon notice, context canceled and blank output, and the fallback of
    // refusedJoin with the trimmed text.
    void joinFailureWording_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("message");

        QTest::newRow("pre auth key") << "backend error: unable to validate pre auth key\n" << invalid;
        QTest::newRow("preauth") << "invalid preauth token" << invalid;
        // Words for an invalid key take precedence over used.
        QTest::newRow("invalid beats used") << "authkey used? pre auth key unknown" << invalid;
        QTest::newRow("authkey used") << "backend error: invalid key: authkey already used\n" << used;
        QTest::newRow("authkey expired") << "authkey expired" << expired;
        QTest::newRow("service: cannot validate") << "backend error: invalid key: unable to validate API key\n" << invalid;
        QTest::newRow("service: not valid") << "backend error: invalid key: API key kAbc123 not valid\n" << invalid;
        QTest::newRow("service: does not exist") << "backend error: invalid key: API key does not exist\n" << invalid;
        QTest::newRow("headscale: invalid pre auth key") << "backend error: invalid pre auth key\n" << invalid;
        QTest::newRow("headscale: expired") << "backend error: authkey expired\n" << expired;
        QTest::newRow("headscale: used") << "backend error: authkey already used\n" << used;
        // A revoked key is reported as invalid.
        QTest::newRow("headscale: revoked") << "backend error: authkey revoked\n" << invalid;
        QTest::newRow("headscale: invalid authkey") << "backend error: invalid authkey\n" << invalid;
        // A version warning line before the real error is skipped.
        QTest::newRow("after a version warning")
            << "Warning: client version \"1.80.2\" != tailscaled server version \"1.82.0\"\nbackend error: authkey expired\n"
            << expired;
        QTest::newRow("daemon not running")
            << "failed to connect to local tailscaled; it doesn't appear to be running\n" << noAnswer;
        // authkey without used, expired or an invalid phrase is not recognised and falls through
        // to refusedJoin.
        QTest::newRow("authkey alone") << "authkey rejected" << refusedJoin + "authkey rejected";
        // used without authkey is not a used key either.
        QTest::newRow("used without authkey") << "address already used" << refusedJoin + "address already used";
        // The phrases are matched case-sensitively, so capitalised words fall through.
        QTest::newRow("case-sensitive") << "Pre Auth Key rejected" << refusedJoin + "Pre Auth Key rejected";
        // Warning lines and blank lines are dropped and the rest is trimmed before it follows
        // refusedJoin.
        QTest::newRow("other text, trimmed, warning dropped")
            << "Warning: client version \"1\" != tailscaled server version \"2\"\n  \n backend error: no route to host \n"
            << refusedJoin + "backend error: no route to host";
        QTest::newRow("context canceled, trimmed") << "  context canceled \n" << timeout;
        QTest::newRow("context canceled inside") << "Post \"https://gate/machine\": context canceled" << timeout;
        // Empty output counts as a timeout.
        QTest::newRow("no text") << "" << timeout;
        QTest::newRow("only spaces") << " \n\t " << timeout;
    }
    void joinFailureWording()
    {
        QFETCH(QString, output);
        QFETCH(QString, message);
        // joinFailure needs neither tool nor home; it maps text to text.
        QCOMPARE(Tailnet::joinFailure(output), message);
    }

    // Every join hands the key over in a private file, never on a command line, and leaves
    // no file behind, whatever the outcome.
    void connectReports_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("hostname");  // text or null
        QTest::addColumn<QJsonObject>("control");  // merged into the control file
        QTest::addColumn<QJsonValue>("answers");   // scripted "join" answers; null: the double's own
        QTest::addColumn<int>("limitSeconds");
        QTest::addColumn<QString>("verdict");      // joined, rejected, undecided, denied
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("joins");
        QTest::addColumn<bool>("forceReauth");     // the last join asked for it

        using V = QJsonValue;
        const V own;
        const QJsonObject fresh;
        // Running, but with no controlURL naming the code's server.
        const QJsonObject inOldNetwork{{"backendState", "Running"}, {"dnsName", "korvela.tail0000.ts.net."}};
        QJsonObject inCodesNetwork = inOldNetwork;
        // The trailing slash must still count as the payload's server.
        inCodesNetwork.insert(QStringLiteral("controlURL"), QStringLiteral("https://net.example.org/"));
        // Default limit for the rows that do not test the limit itself.
        const int limit = Tailnet::joinLimitSeconds;

        QTest::newRow("joined") << "key-valid" << V("office-mac") << fresh << own << limit << "joined" << "" << 1 << false;
        QTest::newRow("joined without a hostname") << "key-valid" << V() << fresh << own << limit << "joined" << "" << 1 << false;
        // An empty hostname adds no --hostname argument.
        QTest::newRow("empty hostname") << "key-valid" << V("") << fresh << own << limit << "joined" << "" << 1 << false;
        QTest::newRow("joined, version warning")
            << "key-valid" << V() << QJsonObject{{"versionWarning", true}} << own << limit << "joined" << "" << 1 << false;
        // The double refuses keys by their entry in the keys map set in connectReports.
        QTest::newRow("used") << "key-used" << V() << fresh << own << limit << "rejected" << used << 1 << false;
        QTest::newRow("used, version warning")
            << "key-used" << V() << QJsonObject{{"versionWarning", true}} << own << limit << "rejected" << used << 1 << false;
        QTest::newRow("expired") << "key-expired" << V() << fresh << own << limit << "rejected" << expired << 1 << false;
        QTest::newRow("revoked") << "key-revoked" << V() << fresh << own << limit << "rejected" << invalid << 1 << false;
        // key-other is not in the keys map, and the outcome is rejected with invalid.
        QTest::newRow("unknown to the service") << "key-other" << V() << fresh << own << limit << "rejected" << invalid
                                                << 1 << false;
        // Exit 1, yet control is already on the code's server: the verdict is joined with no
        // message.
        QTest::newRow("failed, yet in the code's network")
            << "key-scripted" << V() << inCodesNetwork << V(answer("some warning\n", 1)) << limit << "joined" << "" << 1 << false;
        // The same answer while still in the old network: undecided with the trimmed output after
        // refusedJoin.
        QTest::newRow("failed, still in the old network")
            << "key-scripted" << V() << inOldNetwork << V(answer("some warning\n", 1)) << limit << "undecided"
            << refusedJoin + "some warning" << 1 << false;
        // Signed in elsewhere: the first join is followed by one with --force-reauth.
        QTest::newRow("in another network: again with --force-reauth")
            << "key-valid" << V() << inOldNetwork << own << limit << "joined" << "" << 2 << true;
        // A logout request is answered with one logout and a second join; the one-answer script
        // leaves the second to the double with key-valid.
        QTest::newRow("logged out, then joined")
            << "key-valid" << V() << fresh << V(QJsonArray{answer("already logged in; run tailscale logout\n", 1)})
            << limit << "joined" << "" << 2 << false;
        // The second answer decides: context canceled after the retry gives undecided with
        // timeout.
        QTest::newRow("the second answer counts")
            << "key-scripted" << V() << fresh
            << V(QJsonArray{answer("different account\n", 1), answer("  context canceled\n", 1)}) << limit
            << "undecided" << timeout << 2 << false;
        // Access denied carries an empty message.
        QTest::newRow("access denied") << "key-valid" << V() << QJsonObject{{"operator", false}} << own << limit
                                       << "denied" << "" << 1 << false;
        // key-silent makes the double hang; with a 1 s limit the join ends undecided with timeout
        // and is not retried.
        QTest::newRow("no answer within the limit")
            << "key-silent" << V() << fresh << own << 1 << "undecided" << timeout << 1 << false;
    }
    // Joins once with the row's key and hostname. It then checks the verdict and message, each
    // logged call's arguments and key file, the first up call in full, and the up and logout
    // counts. It also checks the last call's --force-reauth, that no key files are left, and the
    // connected state.
    void connectReports()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, hostname);
        QFETCH(QJsonObject, control);
        QFETCH(QJsonValue, answers);
        QFETCH(int, limitSeconds);
        QFETCH(QString, verdict);
        QFETCH(QString, message);
        QFETCH(int, joins);
        QFETCH(bool, forceReauth);

        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // The double's verdict per key; key-scripted and key-other have no entry.
        tailscale.set(QStringLiteral("keys"), QJsonObject{{"key-valid", "valid"}, {"key-used", "used"},
                                                          {"key-expired", "expired"}, {"key-revoked", "revoked"},
                                                          {"key-silent", "hang"}});
        merge(tailscale, control);
        if (!answers.isNull())
            tailscale.script(QStringLiteral("join"), answers);

        Enroll::Payload payload;
        payload.loginServer = QStringLiteral("https://net.example.org");
        payload.authkey = key;
        // A null hostname leaves the payload's hostname unset.
        if (hostname.isString())
            payload.hostname = hostname.toString();
        const Tailnet::JoinOutcome result = Tailnet::connect(payload, limitSeconds);
        // Indexed by the verdict's integer value, so its order must follow JoinOutcome::Verdict; a
        // value out of range gives an empty string and fails the comparison.
        const QStringList verdicts{"joined", "rejected", "undecided", "denied"};
        QCOMPARE(verdicts.value(int(result.verdict)), verdict);
        QCOMPARE(result.message, message);

        const QList<QJsonObject> logged = tailscale.calls();
        QList<QStringList> calls;
        for (const QJsonObject& entry : logged) {
            QStringList args;
            for (const QJsonValue& arg : entry.value(QLatin1String("args")).toArray()) {
                args << arg.toString();
                // The key must appear in no argument of any call.
                QVERIFY2(!arg.toString().contains(key), "the key on a command line");
            }
            calls << args;
            if (args.value(0) != QLatin1String("up"))
                continue;
            // The tool found the key, owner-only, in the private folder.
            const QString file = entry.value(QLatin1String("keyFile")).toString();
            // The fourth argument of each up call names the key file.
            QCOMPARE(args.value(3), QStringLiteral("--auth-key=file:") + file);
            QCOMPARE(QFileInfo(file).absolutePath(), QFileInfo(Tailnet::keyFolder()).absoluteFilePath());
            // The double records the file's mode and contents at the time of the call.
            QCOMPARE(entry.value(QLatin1String("keyFileMode")).toString(), QStringLiteral("0600"));
            QCOMPARE(entry.value(QLatin1String("authKey")).toString(), key);
            // The file must be deleted after the join, whatever the verdict.
            QVERIFY2(!QFileInfo::exists(file), "the key file outlived the join");
        }
        // The fourth argument is copied from the actual call, since the key file's name varies
        // between joins.
        QStringList expected{"up", "--login-server", "https://net.example.org", calls.value(0).value(3),
                             "--accept-routes=false", "--reset"};
        // --hostname is expected only for a non-empty hostname.
        if (!hostname.toString().isEmpty())
            expected << "--hostname" << hostname.toString();
        QCOMPARE(calls.value(0), expected);
        QCOMPARE(count(calls, QStringLiteral("up")), joins);
        // Array scripts ask for a logout before each retry, so their rows expect one logout fewer
        // than joins; other rows expect none.
        QCOMPARE(count(calls, QStringLiteral("logout")), qsizetype(answers.isArray() ? joins - 1 : 0));
        QStringList last;
        for (const QStringList& call : calls) {
            if (call.value(0) == QLatin1String("up"))
                last = call;
        }
        QCOMPARE(last.contains(QStringLiteral("--force-reauth")), forceReauth);
        // No join-key file may remain in the key folder.
        QVERIFY(QDir(Tailnet::keyFolder()).entryList({QStringLiteral("join-key-*")}, QDir::Files).isEmpty());
        // Rows that set controlURL themselves are skipped; any other joined row must leave Tailnet
        // connected to the payload's server.
        if (verdict == QLatin1String("joined") && !control.contains(QLatin1String("controlURL"))) {
            QVERIFY(Tailnet::state().connected);
            QCOMPARE(Tailnet::controlURL(), std::optional(payload.loginServer));
        }
    }

    // Without an installed client, connect returns undecided with the install message, calls
    // nothing and writes no key file.
    void connectWithoutATool()
    {
        TailscaleDouble tailscale;
        TestHome home;
        Enroll::Payload payload;
        payload.loginServer = QStringLiteral("https://net.example.org");
        payload.authkey = QStringLiteral("k");
        const Tailnet::JoinOutcome result = Tailnet::connect(payload);
        QCOMPARE(result.message,
                 QStringLiteral("Tailscale не установлен — подключаться к сети нечем. Установите Tailscale и откройте код снова."));
        QCOMPARE(result.verdict, Tailnet::JoinOutcome::Verdict::Undecided);
        QVERIFY(tailscale.toolCalls().isEmpty());
        QVERIFY(QDir(Tailnet::keyFolder()).entryList({QStringLiteral("join-key-*")}, QDir::Files).isEmpty());
    }

    // A key file left by a run that died goes at the next start; nothing else there does.
    void leftoverKeyFilesAreRemoved()
    {
        // Writes one join-key file and the state file, then expects only the join-key file to be
        // removed.
        TestHome home;
        QVERIFY(QDir().mkpath(Tailnet::keyFolder()));
        const QString left = QDir(Tailnet::keyFolder()).filePath(QStringLiteral("join-key-Ab12Cd"));
        const QString state = Tailnet::stateFile();
        for (const QString& path : {left, state}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        Tailnet::removeLeftoverKeyFiles();
        QVERIFY(!QFileInfo::exists(left));
        QVERIFY(QFileInfo::exists(state));
    }

    void sameServer_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // A trailing slash does not make a different server.
        QTest::newRow("trailing slash") << "https://net.example.org/" << "https://net.example.org" << true;
        // Host case and an explicit default port 443 are ignored.
        QTest::newRow("host case, default port") << "https://NET.example.org:443" << "https://net.example.org" << true;
        QTest::newRow("other host") << "https://controlplane.tailscale.com" << "https://net.example.org" << false;
        QTest::newRow("other scheme") << "http://net.example.org" << "https://net.example.org" << false;
        // A differing port makes a different server even with the same host and scheme.
        QTest::newRow("other port") << "http://net.example.org:8080" << "http://net.example.org" << false;
        // An empty address never matches.
        QTest::newRow("empty") << "" << "https://net.example.org" << false;
    }
    void sameServer()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(Tailnet::sameServer(a, b), same);
    }
};

// The moc include that follows supplies the Q_OBJECT meta-object code for this class.
KORVELA_TEST(SignInTest)
#include "tst_signin.moc"
