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
const QString none = QStringLiteral("<none>");

QJsonObject output(const QString& text)
{
    return QJsonObject{{"output", text}};
}

// The backend port of the current test home as text.
QString port()
{
    return QString::number(Locations::current().serverPort);
}

QString describe(const Tailnet::State& s)
{
    return QStringLiteral("installed=%1 connected=%2 name=%3 serving=%4 known=%5")
        .arg(s.installed)
        .arg(s.connected)
        .arg(s.name ? QLatin1Char('"') + *s.name + QLatin1Char('"') : none)
        .arg(s.serving)
        .arg(s.known);
}
} // namespace

class StateTest : public QObject {
    Q_OBJECT
private slots:
    void readsTheClient_data()
    {
        QTest::addColumn<QJsonObject>("control");      // merged into the double's control file
        QTest::addColumn<QJsonValue>("statusAnswer");  // scripted "status" answer; null: the double's own
        QTest::addColumn<QJsonValue>("serveAnswer");   // scripted "serve status"; "{port}" is the backend port
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("serving");
        QTest::addColumn<bool>("known");  // the status could be read
        QTest::addColumn<int>("calls");

        const QJsonObject running{{"backendState", "Running"}, {"dnsName", "korvela.tail0000.ts.net."}};
        QJsonObject published = running;
        published.insert(QStringLiteral("served"),
                         QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443}, {"target", "{target}"}}});
        QJsonObject warned = published;
        warned.insert(QStringLiteral("versionWarning"), true);
        const QJsonValue own;

        // "serve status" only while running: in any other state it fails anyway.
        QTest::newRow("signed out") << QJsonObject{} << own << own << false << none << false << true << 1;
        QTest::newRow("connected, not published")
            << running << own << own << true << "korvela.tail0000.ts.net" << false << true << 2;
        QTest::newRow("published") << published << own << own << true << "korvela.tail0000.ts.net" << true << true << 2;
        QTest::newRow("lower-case running")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":"running","Self":{"DNSName":"a.b."}})")) << own
            << false << "a.b" << false << true << 1;
        QTest::newRow("state not a text")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":1,"Self":{"DNSName":"a.b"}})")) << own << false
            << "a.b" << false << true << 1;
        QTest::newRow("two final dots lose one")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":"Running","Self":{"DNSName":"a.b.."}})"))
            << own << true << "a.b." << false << true << 2;
        QTest::newRow("Self without DNSName")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":"Running","Self":{"HostName":"a"}})")) << own
            << true << none << false << true << 2;
        QTest::newRow("Self not an object")
            << QJsonObject{} << QJsonValue(output(R"({"BackendState":"Running","Self":"a.b."})")) << own << true
            << none << false << true << 2;
        QTest::newRow("DNSName not a text")
            << QJsonObject{} << QJsonValue(output(R"({"Self":{"DNSName":["a.b."]}})")) << own << false << none
            << false << true << 1;
        QTest::newRow("name as long as DNS allows")
            << QJsonObject{} << QJsonValue(output("{\"Self\":{\"DNSName\":\"" + QString(253, 'a') + ".\"}}")) << own
            << false << QString(253, 'a') << false << true << 1;
        QTest::newRow("name longer than DNS allows is no name")
            << QJsonObject{} << QJsonValue(output("{\"Self\":{\"DNSName\":\"" + QString(254, 'a') + ".\"}}")) << own
            << false << none << false << true << 1;
        QTest::newRow("empty DNSName stays present")
            << QJsonObject{} << QJsonValue(output(R"({"Self":{"DNSName":""}})")) << own << false << "" << false << true << 1;
        QTest::newRow("JSON on standard error is not the status")
            << QJsonObject{}
            << QJsonValue(QJsonObject{{"output", R"({"BackendState":"Running"})"}, {"stderr", true}, {"exit", 1}})
            << own << false << none << false << false << 1;
        QJsonObject stopped = published;
        stopped.insert(QStringLiteral("backendState"), QStringLiteral("Stopped"));
        QTest::newRow("stopped with its publication kept")
            << stopped << own << own << false << "korvela.tail0000.ts.net" << false << true << 1;
        QTest::newRow("a version warning on standard error changes nothing")
            << warned << own << own << true << "korvela.tail0000.ts.net"
            << true << true << 2;

        // Unreadable status: installed, and nothing else is known; no "serve status" asked.
        QTest::newRow("not JSON") << running << QJsonValue(output("Logged out.\n")) << own << false << none << false
                                  << false << 1;
        QTest::newRow("JSON, not an object")
            << running << QJsonValue(output(R"(["Running"])")) << own << false << none << false << false << 1;
        QTest::newRow("text before the JSON")
            << published << QJsonValue(QJsonObject{{"prefix", "Warning: client version \"1.2\" != tailscaled\n"}})
            << own << false << none << false << false << 1;
        QTest::newRow("empty output") << running << QJsonValue(QJsonObject{{"exit", 1}}) << own << false << none
                                      << false << false << 1;
        QTest::newRow("not UTF-8") << running << QJsonValue(QJsonObject{{"invalidUtf8", true}}) << own << false
                                   << none << false << false << 1;

        // Serving is any mention of the port, whatever the exit code.
        QTest::newRow("port inside a longer number")
            << running << own << QJsonValue(output("proxy http://127.0.0.1:1{port}0\n")) << true
            << "korvela.tail0000.ts.net" << true << true << 2;
        QTest::newRow("port on standard error is no publication")
            << running << own << QJsonValue(QJsonObject{{"output", "{port}"}, {"exit", 1}, {"stderr", true}})
            << true << "korvela.tail0000.ts.net" << false << true << 2;
        QTest::newRow("serve status fails")
            << running << own << QJsonValue(QJsonObject{{"output", "error\n"}, {"exit", 1}}) << true
            << "korvela.tail0000.ts.net" << false << true << 2;
    }
    void readsTheClient()
    {
        QFETCH(QJsonObject, control);
        QFETCH(QJsonValue, statusAnswer);
        QFETCH(QJsonValue, serveAnswer);
        QFETCH(bool, connected);
        QFETCH(QString, name);
        QFETCH(bool, serving);
        QFETCH(bool, known);
        QFETCH(int, calls);

        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        const QString target = QStringLiteral("http://127.0.0.1:") + port();
        tailscale.setControl(QJsonDocument::fromJson(QJsonDocument(control).toJson().replace("{target}", target.toUtf8()))
                                 .object());
        if (!statusAnswer.isNull())
            tailscale.script(QStringLiteral("status"), statusAnswer);
        if (!serveAnswer.isNull()) {
            QJsonObject answer = serveAnswer.toObject();
            answer.insert(QStringLiteral("output"), answer.value(QLatin1String("output")).toString().replace(
                                                        QLatin1String("{port}"), port()));
            tailscale.script(QStringLiteral("serve status"), answer);
        }

        const Tailnet::State found = Tailnet::state();
        const Tailnet::State expected{true, connected, name == none ? std::nullopt : std::optional(name), serving, known};
        QVERIFY2(found == expected, qPrintable(describe(found) + QStringLiteral(" / expected ") + describe(expected)));
        QCOMPARE(tailscale.toolCalls().size(), calls);
        QCOMPARE(tailscale.toolCalls().first(), (QStringList{"status", "--json"}));
        if (calls > 1)
            QCOMPARE(tailscale.toolCalls().at(1), (QStringList{"serve", "status"}));
    }

    // A tool that prints 600 MB for its status: it is ended once it has said more than
    // any status holds, the state is "installed" and unknown, and memory stays flat.
    void hugeStatusStaysBounded()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        tailscale.script(QStringLiteral("status"),
                         QJsonObject{{"prefix", "{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\""}, {"bytes", 2 * PeakMemory::ceiling}});
        const bool measured = PeakMemory::reset() && PeakMemory::meaningful();
        const Tailnet::State found = Tailnet::state();
        const Tailnet::State unknown{true, false, std::nullopt, false, false};
        QVERIFY2(found == unknown, qPrintable(describe(found)));
        QCOMPARE(tailscale.toolCalls().size(), 1);
        QVERIFY(TailscaleDouble::waitGone(tailscale.calls().value(0).value(QLatin1String("pid")).toInteger(), 20000));
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
    }

    void withoutAnyToolRunsNothing()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.path(QStringLiteral("empty-resources")));
        QVERIFY(Tailnet::state() == Tailnet::State{});
        QVERIFY(tailscale.calls().isEmpty());
    }

    void daemonNotListeningYet()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        // Nobody answers: whether the computer is signed in is unknown.
        QVERIFY(Tailnet::state() == (Tailnet::State{true, false, std::nullopt, false, false}));
        QCOMPARE(tailscale.toolCalls(),
                 (QList<QStringList>{{"--socket", Tailnet::socketFile(), "status", "--json"}}));
    }

    void address_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("serving");
        QTest::newRow("no name") << none << false;
        QTest::newRow("name") << "korvela.tail0000.ts.net" << false;
        QTest::newRow("published: still plain http and the backend port") << "korvela.example.org" << true;
    }
    void address()
    {
        QFETCH(QString, name);
        QFETCH(bool, serving);
        TestHome home;
        const Tailnet::State state{true, true, name == none ? std::nullopt : std::optional(name), serving};
        if (name == none)
            QVERIFY(!state.address());
        else
            QCOMPARE(state.address(), std::optional(QStringLiteral("http://%1:%2").arg(name, port())));
        QVERIFY(!Tailnet::State{}.address());
    }
};

KORVELA_TEST(StateTest)
#include "tst_state.moc"
