/*
 * Checks the platform-specific pieces of the updater against fixed inputs: package file names per
 * profile, the downloads folder, the relaunch scripts of the macOS and Linux profiles, and reading
 * installed versions from receipts, app metadata, package records and version files. Most slots
 * are data-driven, so each *_data row becomes one run of the slot of the same name. The Linux
 * script and receipt-query tests start real processes. In them the profile's programs are replaced
 * by small shell scripts that writeScript puts in a QTemporaryDir.
 */
#include "platform/PlatformProfile.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "update/Update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class UpdatePlatformTest : public QObject {
    Q_OBJECT
private slots:
    void packageNames()
    {
        // The version text sits between a fixed prefix and an extension chosen by the profile, so
        // "1.2" gives a .pkg on macOS and a .deb on Linux.
        QCOMPARE(PlatformProfile::macOS().packageFileName(QStringLiteral("1.2")), QStringLiteral("Korvela-Server-1.2.pkg"));
        QCOMPARE(PlatformProfile::linuxDesktop().packageFileName(QStringLiteral("1.2")), QStringLiteral("Korvela-Server-1.2.deb"));
    }

    // XDG's download directory, as the user's desktop names it, else ~/Downloads.
    void downloadsFolder()
    {
        // The expected paths are built from home.path(), so downloadsFolder must resolve against
        // the home TestHome provides; with no user-dirs.dirs written yet it falls back to a
        // Downloads folder there.
        TestHome home;
        QCOMPARE(Update::downloadsFolder(), QDir(home.path()).filePath(QStringLiteral("Downloads")));
        QDir(home.path()).mkpath(QStringLiteral(".config"));
        QFile dirs(QDir(home.path()).filePath(QStringLiteral(".config/user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        // The entry holds a literal $HOME that must be expanded and a Cyrillic folder name written
        // as UTF-8, so both the substitution and the file's encoding are exercised.
        dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/" + QStringLiteral("Загрузки").toUtf8() + "\"\n");
        dirs.close();
        QCOMPARE(Update::downloadsFolder(), QDir(home.path()).filePath(QStringLiteral("Загрузки")));
    }

    void macScript()
    {
        // The script is compared byte for byte, including the five spaces before "||", so any
        // change to spacing in relaunchScript breaks this test; it waits while pid 4711 lives,
        // then kickstarts the launchd job for uid 501 if it exists, falling back to opening the
        // app bundle.
        const QString expected = QStringLiteral(
            "while kill -0 4711 2>/dev/null; do /bin/sleep 1; done\n"
            "if /bin/launchctl print gui/501/com.korvela.server >/dev/null 2>&1; then\n"
            "  /bin/launchctl kickstart -k gui/501/com.korvela.server     || /usr/bin/open -a \"/Applications/Korvela Server.app\"\n"
            "else\n"
            "  /usr/bin/open -a \"/Applications/Korvela Server.app\"\n"
            "fi");
        QCOMPARE(PlatformProfile::macOS().relaunchScript(4711, 501, QStringLiteral("com.korvela.server")), expected);
    }

    void macScriptForAnyNumbers_data()
    {
        // The rows take the extremes: pid 1 with uid 0, and a large pid with a uid near the top of
        // the unsigned 32-bit range, to catch truncation or sign errors when the numbers are
        // formatted.
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<uint>("uid");
        QTest::newRow("smallest") << qint64(1) << 0u;
        QTest::newRow("large") << qint64(4194304) << 4294967294u;
    }
    void macScriptForAnyNumbers()
    {
        QFETCH(qint64, pid);
        QFETCH(uint, uid);
        const QString script = PlatformProfile::macOS().relaunchScript(pid, uid, QStringLiteral("com.korvela.server"));
        const QStringList lines = script.split(QLatin1Char('\n'));
        // Six lines match the shape of the fixed script in macScript; only the parts carrying the
        // numbers are pinned, plus a closing fi with no newline after it.
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines[0].startsWith(QStringLiteral("while kill -0 %1 2>").arg(pid)));
        QVERIFY(lines[1].contains(QStringLiteral("gui/%1/com.korvela.server ").arg(uid)));
        QVERIFY(lines[2].contains(QStringLiteral("kickstart -k gui/%1/com.korvela.server     ||").arg(uid)));
        QVERIFY(script.endsWith(QStringLiteral("\nfi")));
    }

    // The Linux script really waits for the old process and then starts the installed
    // program, whatever its path holds.
    void linuxScriptWaitsAndStarts()
    {
        QTemporaryDir dir;
        const QString mark = dir.filePath(QStringLiteral("started"));
        PlatformProfile linux = PlatformProfile::linuxDesktop();
        linux.installedApplication = writeScript(dir.filePath(QStringLiteral("it's installed/korvela-server")),
                                                 "echo started > '" + mark.toUtf8() + "'\n");
        QProcess old;
        // A real one-second sleep plays the old server process whose pid the script waits on.
        old.start(QStringLiteral("sleep"), {QStringLiteral("1")});
        QVERIFY(old.waitForStarted());

        const QString script = linux.relaunchScript(old.processId(), 1000, QStringLiteral("com.korvela.server"));
        // One newline means the Linux script is exactly two lines.
        QCOMPARE(script.count(QLatin1Char('\n')), 1);
        // Run as the watch runs it: the profile's interpreter, given "-c" and the script text.
        QVERIFY(QProcess::startDetached(linux.interpreter, {QStringLiteral("-c"), script}));
        QTest::qWait(400);
        // After 400 ms the sleep is still alive, so the mark must not exist yet; starting the
        // program early would fail here.
        QVERIFY(!QFileInfo::exists(mark));
        QVERIFY(old.waitForFinished(5000)); // also reaps it, so it is gone for good
        // Once the old process is gone, the program must start within five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(mark), 5000);
    }

    void installedVersions_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<bool>("receipt"); // else the app's metadata
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("version"); // "-" for none
        // A decoy pkg-version of "9" inside a nested dictionary comes before the top-level one;
        // only the top-level 1.2.0 may be taken.
        const QByteArray receiptXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>install-location</key>\n"
            "\t<string>/</string>\n"
            "\t<key>other</key>\n"
            "\t<dict><key>pkg-version</key><string>9</string></dict>\n"
            "\t<key>pkg-version</key>\n"
            "\t<string>1.2.0</string>\n"
            "</dict>\n"
            "</plist>";
        // Written by a property-list library in binary form: a name, the version and a
        // nested dictionary; and a version with non-ASCII text.
        const QByteArray binary = QByteArray::fromHex(
            "62706c6973743030d4010203040506070a5c434642756e646c654e616d655f101a434642756e646c6553686f72745665"
            "7273696f6e537472696e67564e65737465646300dc006e00ef5e4b6f7276656c612053657276657253312e32d108095161"
            "1001517808111e3b4249585c5f61630000000000000101000000000000000b000000000000000000000000000000"
            "65");
        const QByteArray binaryUnicode = QByteArray::fromHex(
            "62706c6973743030d101025f101a434642756e646c6553686f727456657273696f6e537472696e676804320435044004"
            "410438044f00200032080b28000000000000010100000000000000030000000000000000000000000000003"
            "9");
        QTest::newRow("mac receipt") << true << true << receiptXml << "1.2.0";
        // A pkg-version given as an integer yields no version; only a string counts.
        QTest::newRow("mac receipt, number") << true << true << QByteArray("<plist><dict><key>pkg-version</key><integer>1</integer></dict></plist>") << "-";
        // The text a failed receipt query prints instead of a plist yields no version.
        QTest::newRow("mac receipt, not a plist") << true << true << QByteArray("No receipt for 'com.korvela.server' found.") << "-";
        QTest::newRow("mac Info.plist, binary") << true << false << binary << "1.2";
        QTest::newRow("mac Info.plist, binary, unicode") << true << false << binaryUnicode << "версия 2";
        // Cutting the last 40 bytes leaves a truncated binary plist, which must yield no version.
        QTest::newRow("mac Info.plist, binary, cut") << true << false << binary.left(binary.size() - 40) << "-";
        QTest::newRow("mac Info.plist, array") << true << false << QByteArray("<plist><array><string>CFBundleShortVersionString</string></array></plist>") << "-";
        // A package record is a status line then a version line; only status "installed" gives a
        // version, so half-installed and config-files rows give none.
        QTest::newRow("dpkg installed") << false << true << QByteArray("installed\n1.2\n") << "1.2";
        QTest::newRow("dpkg half-installed") << false << true << QByteArray("half-installed\n1.2\n") << "-";
        QTest::newRow("dpkg config files only") << false << true << QByteArray("config-files\n1.1\n") << "-";
        QTest::newRow("dpkg nothing") << false << true << QByteArray() << "-";
        // The version file's newline is dropped; a file holding only a newline means no version.
        QTest::newRow("version file") << false << false << QByteArray("1.2\n") << "1.2";
        QTest::newRow("version file empty") << false << false << QByteArray("\n") << "-";
    }
    void installedVersions()
    {
        QFETCH(bool, mac);
        QFETCH(bool, receipt);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, version);
        // The receipt column picks receiptVersion, else applicationVersion, each given the raw
        // bytes; nullopt is shown as "-" so every row compares as a string.
        const PlatformProfile& profile = mac ? PlatformProfile::macOS() : PlatformProfile::linuxDesktop();
        const std::optional<QString> found
            = receipt ? Update::receiptVersion(profile, bytes) : Update::applicationVersion(profile, bytes);
        QCOMPARE(found.value_or(QStringLiteral("-")), version);
    }

    void theReceiptQueryMustSucceed_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: no such program
        QTest::addColumn<QString>("version");
        // Both output and exit status count: a correct record followed by exit 2 still gives no
        // version.
        QTest::newRow("prints the record") << QByteArray("printf 'installed\\n1.2\\n'\n") << "1.2";
        QTest::newRow("not installed") << QByteArray("echo 'dpkg-query: no packages found' >&2; exit 1\n") << "-";
        QTest::newRow("prints, then fails") << QByteArray("printf 'installed\\n1.2\\n'; exit 2\n") << "-";
        QTest::newRow("no such program") << QByteArray() << "-";
    }
    void theReceiptQueryMustSucceed()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, version);
        QTemporaryDir dir;
        PlatformProfile linux = PlatformProfile::linuxDesktop();
        linux.receiptProgram = dir.filePath(QStringLiteral("dpkg-query"));
        if (!script.isEmpty())
            writeScript(linux.receiptProgram, script);
        // Only the row whose program runs, prints the record and exits with status 0 may give 1.2.
        QCOMPARE(Update::installedReceiptVersion(linux).value_or(QStringLiteral("-")), version);
    }
};

KORVELA_TEST(UpdatePlatformTest)
#include "tst_platform.moc"
