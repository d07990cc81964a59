/*
 * Checks Locations::make, which derives paths, URLs and ports from a platform profile, a home
 * folder, an environment and the program's folder. The rows cover the data and autostart paths for
 * each system, the defaults with an empty environment, and the resources folder found beside the
 * program. They also cover the environment variables that override the Ollama address, the server
 * port and the resources folder. Each case builds a fresh QProcessEnvironment, so nothing from the
 * running process leaks in.
 */
#include "platform/Locations.h"
#include "support/TestMain.h"

#include <QTest>

class LocationsTest : public QObject {
    Q_OBJECT
private slots:
    void followHome_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("xdgData");
        QTest::addColumn<QString>("dataFolder");
        QTest::addColumn<QString>("agent");
        // The home path holds spaces, checking that they stay as they are in every derived path.
        QTest::newRow("macOS") << true << "" << "/h/o m e/Library/Application Support/Korvela"
                               << "/h/o m e/Library/LaunchAgents/com.korvela.server.plist";
        QTest::newRow("Linux") << false << "" << "/h/o m e/.local/share/Korvela"
                               << "/h/o m e/.config/autostart/com.korvela.server.desktop";
        // An absolute XDG_DATA_HOME replaces ~/.local/share for the data folder but leaves the
        // autostart entry under ~/.config.
        QTest::newRow("Linux, XDG_DATA_HOME") << false << "/x/data" << "/x/data/Korvela"
                                              << "/h/o m e/.config/autostart/com.korvela.server.desktop";
        // A relative XDG_DATA_HOME is dropped and the default under the home folder is used.
        QTest::newRow("Linux, relative XDG_DATA_HOME ignored") << false << "rel/data" << "/h/o m e/.local/share/Korvela"
                                                               << "/h/o m e/.config/autostart/com.korvela.server.desktop";
    }
    void followHome()
    {
        QFETCH(bool, mac);
        QFETCH(QString, xdgData);
        QFETCH(QString, dataFolder);
        QFETCH(QString, agent);
        // Left empty unless the row sets XDG_DATA_HOME.
        QProcessEnvironment env;
        if (!xdgData.isEmpty())
            env.insert(QStringLiteral("XDG_DATA_HOME"), xdgData);
        const Locations l = Locations::make(mac ? PlatformProfile::macOS() : PlatformProfile::linuxDesktop(),
                                            QStringLiteral("/h/o m e"), env, QStringLiteral("/opt/k/bin"));
        QCOMPARE(l.dataFolder, dataFolder);
        // The log, the secrets and the welcome mark all lie inside the data folder, however that
        // folder was chosen.
        QCOMPARE(l.logFile, dataFolder + "/logs/server.log");
        QCOMPARE(l.secretsFile, dataFolder + "/secrets.env");
        QCOMPARE(l.welcomeMark, dataFolder + "/.welcome-done");
        QCOMPARE(l.agentPlist, agent);
        QCOMPARE(l.agentLabel, QStringLiteral("com.korvela.server"));
    }

    void defaults()
    {
        const Locations l = Locations::make(PlatformProfile::linuxDesktop(), QStringLiteral("/home/u"),
                                            QProcessEnvironment(), QStringLiteral("/opt/k/bin"));
        // The defaults: the server on loopback port 8000 and Ollama's tags endpoint on port 11434.
        QCOMPARE(l.serverPort, 8000);
        QCOMPARE(l.serverURL.toString(), QStringLiteral("http://127.0.0.1:8000"));
        // serverEndpoint joins a name to the server URL with a single slash.
        QCOMPARE(l.serverEndpoint(QStringLiteral("health")).toString(), QStringLiteral("http://127.0.0.1:8000/health"));
        QCOMPARE(l.ollamaURL.toString(), QStringLiteral("http://127.0.0.1:11434/api/tags"));
        // On Linux the resources sit at ../share/korvela-server from the program's folder:
        // /opt/k/bin gives /opt/k/share/korvela-server.
        QCOMPARE(l.resourcesFolder, QStringLiteral("/opt/k/share/korvela-server"));
        QVERIFY(l.supportEmail.contains(QLatin1Char('@')));
    }

    // Where an installed app finds the backend, its interpreter and the private tools.
    void resourcesBesideTheProgram_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("appDir");
        QTest::addColumn<QString>("resources");
        QTest::newRow("macOS bundle") << true << "/Applications/Korvela Server.app/Contents/MacOS"
                                      << "/Applications/Korvela Server.app/Contents/Resources";
        // The package layout: /usr/bin gives /usr/share/korvela-server, while the bundle's MacOS
        // folder gives its sibling Resources.
        QTest::newRow("Linux package") << false << "/usr/bin" << "/usr/share/korvela-server";
    }
    void resourcesBesideTheProgram()
    {
        QFETCH(bool, mac);
        QFETCH(QString, appDir);
        QFETCH(QString, resources);
        const Locations l = Locations::make(mac ? PlatformProfile::macOS() : PlatformProfile::linuxDesktop(),
                                            QStringLiteral("/home/u"), QProcessEnvironment(), appDir);
        QCOMPARE(l.resourcesFolder, resources);
    }

    void overrides_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("ollama");
        // KORVELA_OLLAMA_URL is taken as the base and the tags path is appended to it.
        QTest::newRow("KORVELA_OLLAMA_URL") << "KORVELA_OLLAMA_URL" << "http://127.0.0.1:5555" << "http://127.0.0.1:5555/api/tags";
        QTest::newRow("OLLAMA_HOST host:port") << "OLLAMA_HOST" << "127.0.0.1:7777" << "http://127.0.0.1:7777/api/tags";
        QTest::newRow("OLLAMA_HOST any address") << "OLLAMA_HOST" << "0.0.0.0" << "http://127.0.0.1:11434/api/tags";
        // A value that cannot be read falls back to the default address entirely.
        QTest::newRow("garbage") << "OLLAMA_HOST" << "::::" << "http://127.0.0.1:11434/api/tags";
        QTest::newRow("OLLAMA_HOST :port") << "OLLAMA_HOST" << ":7777" << "http://127.0.0.1:7777/api/tags";
        QTest::newRow("OLLAMA_HOST any address, port") << "OLLAMA_HOST" << "0.0.0.0:7777" << "http://127.0.0.1:7777/api/tags";
        // A bare host keeps Ollama's default port; a scheme without a port takes that scheme's
        // standard port, 80 or 443.
        QTest::newRow("OLLAMA_HOST host") << "OLLAMA_HOST" << "gpu.local" << "http://gpu.local:11434/api/tags";
        QTest::newRow("OLLAMA_HOST http:// means 80") << "OLLAMA_HOST" << "http://gpu.local" << "http://gpu.local:80/api/tags";
        QTest::newRow("OLLAMA_HOST https:// means 443") << "OLLAMA_HOST" << "https://gpu.local" << "https://gpu.local:443/api/tags";
        QTest::newRow("OLLAMA_HOST scheme and port") << "OLLAMA_HOST" << "http://10.0.0.5:9000/" << "http://10.0.0.5:9000/api/tags";
        QTest::newRow("OLLAMA_HOST IPv6") << "OLLAMA_HOST" << "[::1]:7777" << "http://[::1]:7777/api/tags";
        QTest::newRow("OLLAMA_HOST IPv6 any") << "OLLAMA_HOST" << "[::]:7777" << "http://[::1]:7777/api/tags";
        // An out-of-range port is dropped, and the default 11434 is used with the given host.
        QTest::newRow("OLLAMA_HOST bad port") << "OLLAMA_HOST" << "gpu.local:99999" << "http://gpu.local:11434/api/tags";
        // Surrounding spaces are trimmed before parsing.
        QTest::newRow("OLLAMA_HOST spaces") << "OLLAMA_HOST" << " :7777 " << "http://127.0.0.1:7777/api/tags";
    }
    void overrides()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, ollama);
        QProcessEnvironment env;
        env.insert(name, value);
        // Every row also sets the server port and the resources folder, checking that those
        // overrides hold alongside any Ollama setting.
        env.insert(QStringLiteral("KORVELA_SERVER_PORT"), QStringLiteral("18123"));
        env.insert(QStringLiteral("KORVELA_RESOURCES"), QStringLiteral("/r/"));
        const Locations l = Locations::make(PlatformProfile::linuxDesktop(), QStringLiteral("/home/u"), env, QStringLiteral("/b"));
        QCOMPARE(l.ollamaURL.toString(), ollama);
        QCOMPARE(l.serverURL.toString(), QStringLiteral("http://127.0.0.1:18123"));
        // The trailing slash of KORVELA_RESOURCES is removed.
        QCOMPARE(l.resourcesFolder, QStringLiteral("/r"));
    }
};

KORVELA_TEST(LocationsTest)
#include "tst_locations.moc"
