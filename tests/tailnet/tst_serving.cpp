/*
 * Drives Tailnet::startServing and Tailnet::stopServing against a scripted double of the
 * networking tool inside a throwaway home. The tests then check the returned text, the serve calls
 * the double logged, what it ended up publishing, the scheme Tailnet reports, and whether that
 * scheme reached the preferences file. Each test first builds its double and gives it an installed
 * client where the row needs one. It then creates a TestHome and sets the backend to Running. Only
 * after that does it script answers or control keys and call into Tailnet. The data functions pair
 * each scripted answer with its expected outcome, so the test bodies stay generic.
 */
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QTest>

namespace {
// Sentinel text compared in place of std::nullopt: startServing's result goes through
// value_or(none), so a row expecting success names none as its result.
const QString none = QStringLiteral("<none>");

// Scripted answer that prints the given output and exits with 1, the shape used for refused serve
// calls in the publishing rows.
QJsonObject refusal(const QString& output)
{
    return QJsonObject{{"output", output}, {"exit", 1}};
}

// Where the app's preferences land for the test home (never the user's own).
QString preferencesFile(const TestHome& home)
{
    // The publishes test expects remoteScheme in this file after a successful start, and no file
    // at all after any failure.
    return QDir(home.path()).filePath(QStringLiteral(".config/Korvela/Korvela Server.conf"));
}

// Gives an empty string when the file cannot be opened, so a missing file makes the later
// contains() check fail instead of aborting the test.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
} // namespace

class ServingTest : public QObject {
    Q_OBJECT
private slots:
    // Each row scripts the HTTPS serve answer and optionally the plain HTTP one, then gives the
    // expected text, the schemes published afterwards and the scheme Tailnet reports. Together the
    // rows show two things. A refusal mentioning HTTPS in any case, 501 or CERT leads to a plain
    // HTTP attempt. Any other refusal comes back word for word.
    void publishes_data()
    {
        QTest::addColumn<bool>("tool");
        QTest::addColumn<QJsonValue>("https");    // scripted "serve https"; null: the double's own
        QTest::addColumn<QJsonValue>("http");     // scripted "serve http"
        // Expected startServing text after trimming, or none when it returns nothing.
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("served");  // schemes published afterwards
        // The scheme Tailnet::scheme() reports afterwards; it stays https whenever nothing was
        // published.
        QTest::addColumn<QString>("scheme");

        // A null value means nothing is scripted for that call, so the double gives its own
        // answer.
        const QJsonValue own;
        // Said nothing: the caller words it.
        const QString failed;
        // A prefix line before the double's own answer is not a refusal: HTTPS is still published.
        QTest::newRow("https, with a warning")
            << true << QJsonValue(QJsonObject{{"prefix", "Warning: client version mismatch\n"}}) << own << none
            << QStringList{"https"} << "https";
        // The keyword match ignores case, so HttpS alone is enough for the fallback to plain HTTP.
        QTest::newRow("the word HTTPS in any case")
            << true << QJsonValue(refusal("HttpS is unavailable on this node\n")) << own << none
            << QStringList{"http"} << "http";
        // A 501 in the refusal also triggers the fallback.
        QTest::newRow("501") << true << QJsonValue(refusal("server said 501\n")) << own << none
                             << QStringList{"http"} << "http";
        // CERT in the refusal also counts as a refusal of HTTPS itself.
        QTest::newRow("certificates") << true << QJsonValue(refusal("unable to get CERT for node\n")) << own << none
                                      << QStringList{"http"} << "http";
        // No keyword: the refusal is returned unchanged, plain HTTP is never tried, nothing is
        // published and the scheme stays https.
        QTest::newRow("no keyword: no second attempt")
            << true << QJsonValue(refusal("Access denied: serve config denied\n")) << own
            << "Access denied: serve config denied\n" << QStringList{} << "https";
        // When both calls refuse, the HTTPS refusal is reported, not the port 80 one. The
        // publishes test counts this row as one where plain HTTP was tried, even though it
        // published nothing.
        QTest::newRow("both refused: the HTTPS text")
            << true << QJsonValue(refusal("TLS is not supported here\n")) << QJsonValue(refusal("port 80 busy\n"))
            << "TLS is not supported here\n" << QStringList{} << "https";
        // An empty refusal yields an empty result, matching failed after trimming; since that is
        // not none, no preferences file may exist.
        QTest::newRow("refused without text") << true << QJsonValue(refusal("")) << own << failed << QStringList{}
                                              << "https";
        // Without an installed client nothing is scripted; the result is empty and no plain HTTP
        // call is logged.
        QTest::newRow("no tool") << false << own << own << failed << QStringList{} << "https";

        // The real tool's own behaviour (control keys of the double).
        const QString notEnabled = QStringLiteral("Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         https://login.tailscale.com/f/serve?node=nDouble");
        // With serveEnabled false, the double's tool prints the enable notice and keeps waiting;
        // startServing must still return that notice at once and skip plain HTTP.
        QTest::newRow("not enabled: the tool waits, the call ends at once, no plain HTTP")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"serveEnabled", false}}}}) << own << notEnabled
            << QStringList{} << "https";
        // Same notice, but the tool ends with 0: an exit status of 0 does not by itself count as a
        // publication.
        QTest::newRow("not enabled: the tool ends with 0, nothing published")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"serveEnabled", "exit0"}}}}) << own << notEnabled
            << QStringList{} << "https";
        // A success line with exit 0 but nothing in the double's served list still comes back as
        // the result text.
        QTest::newRow("ends with 0, nothing published")
            << true << QJsonValue(QJsonObject{{"output", "Serve started and running in the background.\n"}, {"exit", 0}})
            << own << "Serve started and running in the background.\n"
            << QStringList{} << "https";
        // The httpsFeature control key makes the double refuse HTTPS with 501, as a control server
        // without that feature does; plain HTTP follows.
        QTest::newRow("headscale 0.29: 501, plain HTTP")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"httpsFeature", "501"}}}}) << own << none
            << QStringList{"http"} << "http";
        // The same with a 404 refusal, which also ends in plain HTTP.
        QTest::newRow("headscale 0.28: 404, plain HTTP")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"httpsFeature", "404"}}}}) << own << none
            << QStringList{"http"} << "http";
        // A version warning on standard error does not stop HTTPS from being published.
        QTest::newRow("a version warning on standard error")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"versionWarning", true}}}}) << own << none
            << QStringList{"https"} << "https";
        // With operator false the full denial, hints included, is the result, and plain HTTP is
        // not attempted.
        QTest::newRow("access denied: no plain HTTP")
            << true << QJsonValue(QJsonObject{{"control", QJsonObject{{"operator", false}}}}) << own
            << "Access denied: serve config denied\n\nUse 'sudo tailscale serve'.\nTo not require root, use 'sudo tailscale set --operator=$USER' once."
            << QStringList{} << "https";
    }
    // Applies control keys or scripted answers from the row, then calls startServing once. It
    // checks, in order: the text, whether any call carried --http=80, each published entry's
    // target, the published schemes, Tailnet::scheme and the preferences file.
    void publishes()
    {
        QFETCH(bool, tool);
        QFETCH(QJsonValue, https);
        QFETCH(QJsonValue, http);
        QFETCH(QString, result);
        QFETCH(QStringList, served);
        QFETCH(QString, scheme);

        TailscaleDouble tailscale;
        // Without this call the double offers no client, which the no tool row relies on.
        if (tool)
            tailscale.useInstalledClient();
        TestHome home;
        // Every row starts from a running backend.
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        // {"control": {...}} sets control keys instead of scripting an answer.
        const QJsonObject control = https.toObject().value(QLatin1String("control")).toObject();
        for (auto it = control.begin(); it != control.end(); ++it)
            tailscale.set(it.key(), it.value());
        // A control row must not also be scripted, or the whole {"control": ...} object would
        // become the HTTPS answer.
        if (!https.isNull() && control.isEmpty())
            tailscale.script(QStringLiteral("serve https"), https);
        if (!http.isNull())
            tailscale.script(QStringLiteral("serve http"), http);

        // Both sides are trimmed because the tool's output ends in newlines that some expected
        // texts lack.
        QCOMPARE(Tailnet::startServing().value_or(none).trimmed(), result.trimmed());
        // Plain HTTP is tried only for a refusal of HTTPS itself.
        const QList<QStringList> calls = tailscale.toolCalls();
        // Plain HTTP counts as tried when any logged call has the --http=80 argument.
        const bool plainTried = std::any_of(calls.cbegin(), calls.cend(),
                                            [](const QStringList& call) { return call.contains("--http=80"); });
        // True exactly for rows that publish http, plus the both-refused row, where the attempt
        // was made but failed; that row is found by its data tag prefix.
        QCOMPARE(plainTried, served.contains(QStringLiteral("http")) || QByteArray(QTest::currentDataTag()).startsWith("both refused"));
        QStringList schemes;
        // Each published entry, whatever its scheme, must point at the test home's server port on
        // 127.0.0.1.
        for (const QJsonValue& entry : tailscale.control().value(QLatin1String("served")).toArray()) {
            schemes << entry[QLatin1String("scheme")].toString();
            QCOMPARE(entry[QLatin1String("target")].toString(),
                     QStringLiteral("http://127.0.0.1:%1").arg(home.locations().serverPort));
        }
        QCOMPARE(schemes, served);
        QCOMPARE(Tailnet::scheme(), scheme);
        // Only a successful start writes remoteScheme=<scheme>; any failure must leave no
        // preferences file.
        if (result == none)
            QVERIFY(readText(preferencesFile(home)).contains(QStringLiteral("remoteScheme=") + scheme));
        else
            QVERIFY(!QFile::exists(preferencesFile(home)));
    }

    // The scheme outlives the publication; withdrawing tries both schemes.
    void withdrawKeepsTheScheme()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        // The refusal mentions HTTPS, so startServing falls back to plain HTTP and returns
        // nullopt.
        tailscale.script(QStringLiteral("serve https"), refusal("HTTPS not available\n"));
        QCOMPARE(Tailnet::startServing(), std::nullopt);
        // Withdrawing succeeds and leaves the double's served list empty.
        QCOMPARE(Tailnet::stopServing().outcome, Tailnet::Change::Outcome::Done);
        QVERIFY(tailscale.control().value(QLatin1String("served")).toArray().isEmpty());
        const QList<QStringList> calls = tailscale.toolCalls();
        // The last two calls withdraw HTTPS first, then plain HTTP, even though only plain HTTP
        // was published.
        QCOMPARE(calls.mid(calls.size() - 2),
                 (QList<QStringList>{{"serve", "--https=443", "off"}, {"serve", "--http=80", "off"}}));
        // The scheme survives withdrawal, and the logout below does not reset it either.
        QCOMPARE(Tailnet::scheme(), QStringLiteral("http"));
        Tailnet::logout();
        QCOMPARE(Tailnet::scheme(), QStringLiteral("http"));
    }

    // Withdrawing is done when each scheme is withdrawn or was not published; a refusal
    // of the desktop user and a call that failed otherwise are told apart, with the
    // failing call's words.
    void withdrawOutcomes_data()
    {
        using Outcome = Tailnet::Change::Outcome;
        QTest::addColumn<bool>("operatorSet");
        // Empty means nothing is in the double's served list before withdrawing.
        QTest::addColumn<QString>("published");  // the scheme published first, or ""
        QTest::addColumn<QJsonValue>("httpsOff"); // scripted "serve https off"; null: the double's own
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("said");        // in the output
        const QJsonValue own;
        // Nothing published: both off calls still run and count as Done; an empty said matches any
        // output.
        QTest::newRow("nothing published") << true << "" << own << Outcome::Done << "";
        QTest::newRow("published over HTTPS") << true << "https" << own << Outcome::Done << "";
        QTest::newRow("published over plain HTTP") << true << "http" << own << Outcome::Done << "";
        // With operator false the outcome is AccessDenied and the output carries the tool's
        // denial.
        QTest::newRow("access denied") << false << "https" << own << Outcome::AccessDenied << "Access denied";
        // An error on the HTTPS off call makes the outcome Failed, with that error's words in the
        // output.
        QTest::newRow("HTTPS call fails, publication stays")
            << true << "https" << QJsonValue(QJsonObject{{"error", "error: context deadline exceeded\n"}, {"exit", 1}})
            << Outcome::Failed << "context deadline exceeded";
    }
    // Seeds the served list with one entry for the row's scheme, on port 443 for https and 80
    // otherwise. It scripts the HTTPS off answer when given and calls stopServing once. It then
    // checks the outcome, the output text and the call count.
    void withdrawOutcomes()
    {
        QFETCH(bool, operatorSet);
        QFETCH(QString, published);
        QFETCH(QJsonValue, httpsOff);
        QFETCH(Tailnet::Change::Outcome, outcome);
        QFETCH(QString, said);
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        TestHome home;
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        tailscale.set(QStringLiteral("operator"), operatorSet);
        if (!published.isEmpty())
            tailscale.set(QStringLiteral("served"),
                          QJsonArray{QJsonObject{{"scheme", published}, {"port", published == QLatin1String("https") ? 443 : 80},
                                                 {"target", "x"}}});
        if (!httpsOff.isNull())
            tailscale.script(QStringLiteral("serve https off"), httpsOff);
        const Tailnet::Change change = Tailnet::stopServing();
        QCOMPARE(change.outcome, outcome);
        QVERIFY2(change.output.contains(said), qPrintable(change.output));
        // Exactly two tool calls in each row, the denied and failed rows included.
        QCOMPARE(tailscale.toolCalls().size(), 2);
    }
};

// The moc include that follows supplies the Q_OBJECT meta-object code for this class.
KORVELA_TEST(ServingTest)
#include "tst_serving.moc"
