/*
 * Checks what Tailnet::state() reports for scripted answers of the tailscale command-line tool,
 * and what State::address() builds from a state. Each test makes a TailscaleDouble, points it at
 * an installed client or at the resources folder, and creates a TestHome, so that
 * Locations::current() and its backend port belong to the test. readsTheClient turns each state
 * into one line of text with describe() and compares it with the row. It also checks which tool
 * calls were made: "status --json" first, then "serve status" only when the status could be read.
 * Other tests cover a client that is still starting, an oversized status, no tool at all and a
 * daemon that does not answer.
 */
#include "support/PeakMemory.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {
// Marks the address rows that have no name at all, because the empty string is a row of its own.
const QString none = QStringLiteral("<none>");

// Wraps text as a scripted answer whose standard output is `text`; the rows also use the keys
// "stderr", "exit", "prefix", "bytes" and "invalidUtf8".
QJsonObject output(const QString& text)
{
    return QJsonObject{{"output", text}};
}

// The backend port of the current test home as text.
QString port()
{
    // readsTheClient and address call this only after making their TestHome, so the port is the
    // test's own.
    return QString::number(Locations::current().serverPort);
}

// Builds the words the rows expect, in a fixed order: "not installed" if so, the client state or
// "unknown", "connected=…" only when it disagrees with the client being Running, the name or
// address, then the publication. For example, a known, connected Running client named
// korvela.tail0000.ts.net that is not serving gives "Running name=korvela.tail0000.ts.net not
// published".
QString describe(const Tailnet::State& s)
{
    // Indexed by int(s.client), so this order has to follow the values of Tailnet::Client, and any
    // new client state needs its word here.
    static const char* const clients[] = {"SignedOut", "Starting", "NeedsApproval", "Stopped", "Running"};
    QStringList parts;
    if (!s.installed)
        parts << QStringLiteral("not installed");
    // The client word is used only when the status was read; otherwise the text is "unknown",
    // whatever s.client holds.
    parts << (s.known ? QString::fromLatin1(clients[int(s.client)]) : QStringLiteral("unknown"));
    // Printed only on disagreement so the expected texts stay short; a row showing it means
    // connectedness no longer follows the client state.
    if (s.connected != (s.client == Tailnet::Client::Running))
        parts << QStringLiteral("connected=%1").arg(s.connected);
    if (s.name)
        parts << (s.byAddress ? QStringLiteral("address=") : QStringLiteral("name=")) + *s.name;
    // An unknown publication wins over serving, so a serving flag left set is never shown as
    // published.
    parts << (!s.servingKnown ? QStringLiteral("publication unknown")
                              : s.serving ? QStringLiteral("published") : QStringLiteral("not published"));
    return parts.join(QLatin1Char(' '));
}

// A "Running" status whose "Self" has `dnsName` and the assigned `ips`.
QJsonValue runningStatus(const QString& dnsName, const QStringList& ips = {})
{
    // DNSName is always written, even when empty, so rows can tell an empty name from a missing
    // one ("Self without DNSName" writes its JSON by hand).
    QJsonObject self{{"DNSName", dnsName}};
    // With an empty list the TailscaleIPs key is left out entirely.
    if (!ips.isEmpty())
        self.insert(QStringLiteral("TailscaleIPs"), QJsonArray::fromStringList(ips));
    // The status is serialised to text because the tool's answer is what it prints, and
    // Tailnet::state() parses that printed text.
    return output(QString::fromUtf8(QJsonDocument(QJsonObject{{"BackendState", "Running"}, {"Self", self}}).toJson()));
}
} // namespace

class StateTest : public QObject {
    Q_OBJECT
private slots:
    // Rows come in groups: readable states, the states between signing in and running, how the
    // name is chosen, unreadable status, and the "serve status" answer.
    void readsTheClient_data()
    {
        QTest::addColumn<QJsonObject>("control");      // merged into the double's control file
        QTest::addColumn<QJsonValue>("statusAnswer");  // scripted "status" answer; null: the double's own
        QTest::addColumn<QJsonValue>("serveAnswer");   // scripted "serve status"; "{port}" is the backend port
        QTest::addColumn<QString>("expected");         // describe() of the state

        // The base control is a running client with a full name; the expected texts show that name
        // without its trailing dot.
        const QJsonObject running{{"backendState", "Running"}, {"dnsName", "korvela.tail0000.ts.net."}};
        // Adds one served entry whose "{target}" readsTheClient replaces with the backend URL.
        QJsonObject published = running;
        published.insert(QStringLiteral("served"),
                         QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443}, {"target", "{target}"}}});
        // Takes the control by value and sets one key, so running and published stay unchanged for
        // later rows.
        const auto with = [](QJsonObject control, const QString& key, const QJsonValue& value) {
            control.insert(key, value);
            return control;
        };
        // A null QJsonValue, which tells readsTheClient to leave that answer to the double.
        const QJsonValue own;
        // The trailing space lets each row append just its publication words.
        const QString named = QStringLiteral("Running name=korvela.tail0000.ts.net ");
        // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name DNS allows in text
        // form.
        const QString longest = QString(63, 'a') + '.' + QString(63, 'b') + '.' + QString(63, 'c') + '.' + QString(61, 'd');

        QTest::newRow("signed out") << QJsonObject{} << own << own << "SignedOut publication unknown";
        QTest::newRow("connected, not published") << running << own << own << named + "not published";
        QTest::newRow("published") << published << own << own << named + "published";
        QTest::newRow("a health warning while running changes nothing")
            << with(running, "health", QJsonArray{"Tailscale could not connect to any relay server."}) << own << own
            << named + "not published";
        QTest::newRow("a version warning on standard error changes nothing")
            << with(published, "versionWarning", true) << own << own << named + "published";

        // The states between: signed in, yet nobody reaches the computer, and whether it is
        // published is for the tool to say once it runs.
        QTest::newRow("starting") << with(published, "backendState", "Starting") << own << own
                                  << "Starting publication unknown";
        // NoState is reported as Starting.
        QTest::newRow("no state yet") << with(running, "backendState", "NoState") << own << own
                                      << "Starting publication unknown";
        QTest::newRow("waiting for the administrator's approval")
            << with(running, "backendState", "NeedsMachineAuth") << own << own << "NeedsApproval publication unknown";
        QTest::newRow("stopped with its publication kept")
            << with(published, "backendState", "Stopped") << own << own << "Stopped publication unknown";
        // NeedsLogin reads as SignedOut, and the DNS name still in the control is not shown.
        QTest::newRow("key expired: the last name is no address")
            << with(published, "backendState", "NeedsLogin") << own << own << "SignedOut publication unknown";
        // State names are matched with their case: "running" is not Running and ends as SignedOut,
        // not as unknown.
        QTest::newRow("lower-case running")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":"running","Self":{"DNSName":"a.b."}})")) << own
            << "SignedOut publication unknown";
        // A BackendState that is not text is also signed out, not unreadable.
        QTest::newRow("state not a text")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":1,"Self":{"DNSName":"a.b"}})")) << own
            << "SignedOut publication unknown";

        // The name others reach the computer by: a full name, else the assigned address.
        QTest::newRow("no MagicDNS: the assigned address, not the bare name")
            << with(running, "dnsName", "my-mac.") << own << own << "Running address=100.64.0.1 not published";
        // A bare name falls back to the address; an IPv6 address is bracketed so that it can stand
        // as a URL host.
        QTest::newRow("bare name, IPv6 only: in brackets")
            << running << runningStatus("my-mac.", {"fd7a:115c:a1e0::5"}) << own
            << "Running address=[fd7a:115c:a1e0::5] not published";
        // IPv4 is chosen even when it is listed after an IPv6 address.
        QTest::newRow("IPv4 before IPv6")
            << running << runningStatus("", {"fd7a:115c:a1e0::5", "100.64.0.9"}) << own
            << "Running address=100.64.0.9 not published";
        QTest::newRow("no name and no address: none")
            << running << runningStatus("", {}) << own << "Running not published";
        // Entries that do not parse as addresses are skipped, so the third entry is used.
        QTest::newRow("an address that is no address is skipped")
            << running << runningStatus("", {"100.64.0", "bad", "100.64.0.2"}) << own
            << "Running address=100.64.0.2 not published";
        // Only a single final dot is accepted; with two, the name is refused and the address is
        // used.
        QTest::newRow("two final dots: no name")
            << running << runningStatus("a.b..", {"100.64.0.1"}) << own << "Running address=100.64.0.1 not published";
        QTest::newRow("name as long as DNS allows")
            << running << runningStatus(longest + '.') << own << "Running name=" + longest + " not published";
        // One more "d" gives 254 characters before the final dot, one past the limit, so the name
        // is refused.
        QTest::newRow("name longer than DNS allows is no name")
            << running << runningStatus(longest + "d.", {"100.64.0.1"}) << own
            << "Running address=100.64.0.1 not published";
        // U+202E reverses the display of what follows it, so a name carrying it is refused.
        QTest::newRow("name with a direction override is no name")
            << running << runningStatus(QStringLiteral("korvela\u202Eten.st.example."), {"100.64.0.1"}) << own
            << "Running address=100.64.0.1 not published";
        // With no usable name and no TailscaleIPs, the state has neither a name nor an address.
        QTest::newRow("Self without DNSName")
            << running << QJsonValue(output(R"({"BackendState":"Running","Self":{"HostName":"a"}})")) << own
            << "Running not published";
        QTest::newRow("Self not an object")
            << running << QJsonValue(output(R"({"BackendState":"Running","Self":"a.b."})")) << own
            << "Running not published";

        // Unreadable status: installed, and nothing else is known; no "serve status" asked.
        QTest::newRow("JSON on standard error is not the status")
            << QJsonObject{}
            << QJsonValue(QJsonObject{{"output", R"({"BackendState":"Running"})"}, {"stderr", true}, {"exit", 1}})
            << own << "unknown publication unknown";
        // In this group the status is unreadable, so only "installed" is known, and "serve status"
        // is never asked.
        QTest::newRow("not JSON") << running << QJsonValue(output("Logged out.\n")) << own << "unknown publication unknown";
        QTest::newRow("JSON, not an object") << running << QJsonValue(output(R"(["Running"])")) << own
                                             << "unknown publication unknown";
        // A warning printed ahead of the JSON makes the whole answer unreadable, even though valid
        // JSON follows it.
        QTest::newRow("text before the JSON")
            << published << QJsonValue(QJsonObject{{"prefix", "Warning: client version \"1.2\" != tailscaled\n"}})
            << own << "unknown publication unknown";
        // No output at all, with exit code 1.
        QTest::newRow("empty output") << running << QJsonValue(QJsonObject{{"exit", 1}}) << own
                                      << "unknown publication unknown";
        // Output that is not valid UTF-8 counts as unreadable.
        QTest::newRow("not UTF-8") << running << QJsonValue(QJsonObject{{"invalidUtf8", true}}) << own
                                   << "unknown publication unknown";

        // Serving is any mention of the port in an answer; a failure is no answer.
        QTest::newRow("port inside a longer number")
            << running << own << QJsonValue(output("proxy http://127.0.0.1:1{port}0\n")) << named + "published";
        // Exit code 1 means there is no answer at all, so publication stays unknown even though
        // the port is printed.
        QTest::newRow("a failure is no answer, whatever it mentions")
            << running << own << QJsonValue(QJsonObject{{"output", "{port}"}, {"exit", 1}, {"stderr", true}})
            << named + "publication unknown";
        // With exit code 0 but the port printed only on standard error, the answer counts, yet
        // standard output holds no port, so the row expects not published.
        QTest::newRow("port on standard error is no publication")
            << running << own << QJsonValue(QJsonObject{{"output", "{port}"}, {"stderr", true}})
            << named + "not published";
    }
    void readsTheClient()
    {
        QFETCH(QJsonObject, control);
        QFETCH(QJsonValue, statusAnswer);
        QFETCH(QJsonValue, serveAnswer);
        QFETCH(QString, expected);

        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // port() reads the current home's locations, so it is taken after home exists.
        const QString target = QStringLiteral("http://127.0.0.1:") + port();
        // The control is serialised, "{target}" is replaced in the text and the text is parsed
        // back; this reaches the marker wherever it is nested, as in published's served entry.
        tailscale.setControl(QJsonDocument::fromJson(QJsonDocument(control).toJson().replace("{target}", target.toUtf8()))
                                 .object());
        // A null answer leaves "status" to the double, which then answers from the control.
        if (!statusAnswer.isNull())
            tailscale.script(QStringLiteral("status"), statusAnswer);
        if (!serveAnswer.isNull()) {
            QJsonObject answer = serveAnswer.toObject();
            // Only the output text gets the port: with a port of 8080, "1{port}0" becomes
            // "180800", and that still counts as a mention.
            answer.insert(QStringLiteral("output"), answer.value(QLatin1String("output")).toString().replace(
                                                        QLatin1String("{port}"), port()));
            tailscale.script(QStringLiteral("serve status"), answer);
        }

        const Tailnet::State found = Tailnet::state();
        QCOMPARE(describe(found), expected);
        // Every row uses an installed client, so installed holds even when nothing else is known.
        QVERIFY(found.installed);
        // "serve status" is asked whenever the status could be read, in every state.
        QCOMPARE(tailscale.toolCalls().first(), (QStringList{"status", "--json"}));
        // Two calls when the status was read and one otherwise: an unreadable status stops before
        // "serve status".
        QCOMPARE(tailscale.toolCalls().size(), found.known ? 2 : 1);
        if (found.known)
            QCOMPARE(tailscale.toolCalls().at(1), (QStringList{"serve", "status"}));
        // Only a computer in the network has an address.
        QCOMPARE(found.address().has_value(), found.connected && found.name.has_value());
    }

    // A client that is still starting becomes running by itself: the double counts its
    // polls down as the real one reaches its relay.
    void startingBecomesRunning()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // startingPolls makes the double answer Starting for the first read and Running for the
        // next.
        tailscale.setControl(QJsonObject{{"backendState", "Starting"}, {"dnsName", "korvela.tail0000.ts.net."}, {"startingPolls", 2}});
        // Each Tailnet::state() call reads the tool afresh; nothing from the first read carries
        // over to the second.
        QCOMPARE(describe(Tailnet::state()), QStringLiteral("Starting publication unknown"));
        QCOMPARE(describe(Tailnet::state()), QStringLiteral("Running name=korvela.tail0000.ts.net not published"));
    }

    // A tool that prints 600 MB for its status: it is ended once it has said more than
    // any status holds, the state is "installed" and unknown, and memory stays flat.
    void hugeStatusStaysBounded()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        // The answer opens like a real status with an unfinished DNS name, then runs on for twice
        // the memory ceiling, so only a reader that stops early stays under it.
        tailscale.script(QStringLiteral("status"),
                         QJsonObject{{"prefix", "{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\""}, {"bytes", 2 * PeakMemory::ceiling}});
        // If peak memory cannot be reset, or is not meaningful here, only the memory check is
        // skipped; the other checks still run.
        const bool measured = PeakMemory::reset() && PeakMemory::meaningful();
        const Tailnet::State found = Tailnet::state();
        QCOMPARE(describe(found), QStringLiteral("unknown publication unknown"));
        // Only "status --json" ran: the unreadable status means "serve status" is never asked.
        QCOMPARE(tailscale.toolCalls().size(), 1);
        // The tool has to be ended, not just abandoned: the pid of the first recorded call must be
        // gone within 20 seconds.
        QVERIFY(TailscaleDouble::waitGone(tailscale.calls().value(0).value(QLatin1String("pid")).toInteger(), 20000));
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
    }

    void withoutAnyToolRunsNothing()
    {
        TailscaleDouble tailscale;
        // With the resources folder pointed at an empty folder, state() must equal a default State
        // and start no process.
        TestHome home(tailscale.path(QStringLiteral("empty-resources")));
        QVERIFY(Tailnet::state() == Tailnet::State{});
        QVERIFY(tailscale.calls().isEmpty());
    }

    void daemonNotListeningYet()
    {
        TailscaleDouble tailscale;
        // Only the resources' tool is available here, so the call carries --socket with
        // Tailnet::socketFile(), where no daemon listens yet.
        TestHome home(tailscale.resources());
        // Nobody answers: whether the computer is signed in is unknown.
        QCOMPARE(describe(Tailnet::state()), QStringLiteral("unknown publication unknown"));
        QCOMPARE(tailscale.toolCalls(),
                 (QList<QStringList>{{"--socket", Tailnet::socketFile(), "status", "--json"}}));
    }

    void address_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("serving");
        QTest::addColumn<QString>("address"); // empty: none
        QTest::newRow("no name") << none << false << "";
        QTest::newRow("an empty name is no address") << "" << false << "";
        QTest::newRow("name") << "korvela.tail0000.ts.net" << false << "http://korvela.tail0000.ts.net:{port}";
        // Publication does not change the URL: it stays http on the backend port, not the served
        // https on 443.
        QTest::newRow("published: still plain http and the backend port")
            << "korvela.example.org" << true << "http://korvela.example.org:{port}";
        // The name arrives already bracketed, as state() stores IPv6 addresses, and is used as it
        // stands.
        QTest::newRow("IPv6 address") << "[fd7a:115c:a1e0::1]" << false << "http://[fd7a:115c:a1e0::1]:{port}";
    }
    void address()
    {
        QFETCH(QString, name);
        QFETCH(bool, serving);
        QFETCH(QString, address);
        TestHome home;
        // Only the name and serving vary across rows; the two leading fields are true in every
        // row.
        const Tailnet::State state{true, true, name == none ? std::nullopt : std::optional(name), serving};
        // An absent address compares as the empty string, matching the empty expected column.
        QCOMPARE(state.address().value_or(QString()), QString(address).replace(QLatin1String("{port}"), port()));
        // A default State never has an address.
        QVERIFY(!Tailnet::State{}.address());
    }
};

KORVELA_TEST(StateTest)
#include "tst_state.moc"
