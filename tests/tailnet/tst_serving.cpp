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
const QString none = QStringLiteral("<none>");

QJsonObject refusal(const QString& output)
{
    return QJsonObject{{"output", output}, {"exit", 1}};
}

// Where the app's preferences land for the test home (never the user's own).
QString preferencesFile(const TestHome& home)
{
    return QDir(home.path()).filePath(QStringLiteral(".config/Korvela/Korvela Server.conf"));
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
} // namespace

class ServingTest : public QObject {
    Q_OBJECT
private slots:
    void publishes_data()
    {
        QTest::addColumn<bool>("tool");
        QTest::addColumn<QJsonValue>("https");    // scripted "serve https"; null: the double's own
        QTest::addColumn<QJsonValue>("http");     // scripted "serve http"
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("served");  // schemes published afterwards
        QTest::addColumn<QString>("scheme");

        const QJsonValue own;
        const QString failed = QStringLiteral("Команда завершилась с ошибкой");
        QTest::newRow("https, with a warning")
            << true << QJsonValue(QJsonObject{{"prefix", "Warning: client version mismatch\n"}}) << own << none
            << QStringList{"https"} << "https";
        QTest::newRow("the word HTTPS in any case")
            << true << QJsonValue(refusal("HttpS is unavailable on this node\n")) << own << none
            << QStringList{"http"} << "http";
        QTest::newRow("501") << true << QJsonValue(refusal("server said 501\n")) << own << none
                             << QStringList{"http"} << "http";
        QTest::newRow("certificates") << true << QJsonValue(refusal("unable to get CERT for node\n")) << own << none
                                      << QStringList{"http"} << "http";
        QTest::newRow("no keyword: no second attempt")
            << true << QJsonValue(refusal("Access denied: serve config denied\n")) << own
            << "Access denied: serve config denied\n" << QStringList{} << "https";
        QTest::newRow("both refused: the HTTPS text")
            << true << QJsonValue(refusal("TLS is not supported here\n")) << QJsonValue(refusal("port 80 busy\n"))
            << "TLS is not supported here\n" << QStringList{} << "https";
        QTest::newRow("refused without text") << true << QJsonValue(refusal("")) << own << failed << QStringList{}
                                              << "https";
        QTest::newRow("no tool") << false << own << own << failed << QStringList{} << "https";
    }
    void publishes()
    {
        QFETCH(bool, tool);
        QFETCH(QJsonValue, https);
        QFETCH(QJsonValue, http);
        QFETCH(QString, result);
        QFETCH(QStringList, served);
        QFETCH(QString, scheme);

        TailscaleDouble tailscale;
        if (tool)
            tailscale.useInstalledClient();
        TestHome home;
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        if (!https.isNull())
            tailscale.script(QStringLiteral("serve https"), https);
        if (!http.isNull())
            tailscale.script(QStringLiteral("serve http"), http);

        QCOMPARE(Tailnet::startServing().value_or(none), result);
        QStringList schemes;
        for (const QJsonValue& entry : tailscale.control().value(QLatin1String("served")).toArray()) {
            schemes << entry[QLatin1String("scheme")].toString();
            QCOMPARE(entry[QLatin1String("target")].toString(),
                     QStringLiteral("http://127.0.0.1:%1").arg(home.locations().serverPort));
        }
        QCOMPARE(schemes, served);
        QCOMPARE(Tailnet::scheme(), scheme);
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
        tailscale.script(QStringLiteral("serve https"), refusal("HTTPS not available\n"));
        QCOMPARE(Tailnet::startServing(), std::nullopt);
        Tailnet::stopServing();
        QVERIFY(tailscale.control().value(QLatin1String("served")).toArray().isEmpty());
        const QList<QStringList> calls = tailscale.toolCalls();
        QCOMPARE(calls.mid(calls.size() - 2),
                 (QList<QStringList>{{"serve", "--https=443", "off"}, {"serve", "--http=80", "off"}}));
        QCOMPARE(Tailnet::scheme(), QStringLiteral("http"));
        Tailnet::logout();
        QCOMPARE(Tailnet::scheme(), QStringLiteral("http"));
    }
};

KORVELA_TEST(ServingTest)
#include "tst_serving.moc"
