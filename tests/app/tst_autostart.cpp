/*
 * Checks autostart end to end: the exact launch agent property list for macOS, the launcher calls
 * made by enable and disable, and the Linux entry's Exec line read back as a launcher would read
 * it and then run to count restarts. It also checks the menu item's check mark against the agent
 * file. parseExec and execLine do the reading back, so the Linux test runs the same command a
 * desktop would. The macOS call test records its calls by replacing the launcher, and it puts back
 * a no-op launcher before it ends.
 */
#include "app/AppDelegate.h"
#include "app/Autostart.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {
// Reads an Exec value back the way the Desktop Entry rules say and launchers do: first
// the value-level escapes, then the field codes ("%%" a percent sign, any other "%x"
// replaced — by nothing here, as a launcher does with no file to hand), then arguments
// split at spaces, double quotes grouping, and inside quotes a backslash before " ` $ \
// taking the next character literally.
QStringList parseExec(const QString& value)
{
    // First pass, value-level escapes: "\s", "\n", "\t" and "\r" become their characters, and any
    // other escaped character stands for itself. A backslash at the very end is kept as written;
    // for example "a\sb" becomes "a b".
    QString escaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value[++i];
            escaped += n == QLatin1Char('s') ? QChar(' ') : n == QLatin1Char('n') ? QChar('\n')
                     : n == QLatin1Char('t') ? QChar('\t') : n == QLatin1Char('r') ? QChar('\r') : n;
        } else {
            escaped += value[i];
        }
    }
    // Second pass, field codes: "%%" gives "%", and any other "%x" drops both characters. A lone
    // "%" at the end is dropped too, so "100%%s" gives "100%s" while "100%s" gives "100".
    QString unescaped;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != QLatin1Char('%'))
            unescaped += escaped[i];
        else if (i + 1 < escaped.size() && escaped[++i] == QLatin1Char('%'))
            unescaped += QLatin1Char('%');
    }
    // Third pass, splitting into arguments. `any` records that a quote opened in the current
    // argument, so a quoted empty string still yields an empty argument.
    QStringList arguments;
    QString current;
    bool quoted = false, any = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size()
                && QStringLiteral("\"`$\\").contains(unescaped[i + 1]))
                current += unescaped[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                current += c;
        } else if (c == QLatin1Char('"')) {
            quoted = any = true;
        } else if (c == QLatin1Char(' ')) {
            if (any || !current.isEmpty())
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // The last argument is flushed here, so an unclosed quote still ends it at the end of the
    // text.
    if (any || !current.isEmpty())
        arguments << current;
    return arguments;
}

// Gives the value of the first line that starts with "Exec=", with the key cut off, or an empty
// string when the entry has no such line.
QString execLine(const QByteArray& entry)
{
    for (const QByteArray& line : entry.split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    return {};
}
} // namespace

class AutostartTest : public QObject {
    Q_OBJECT
private slots:
    // The path's "&" must come out as "&amp;" inside <string>. The comparison is byte for byte, so
    // any change to tabs, order or line ends fails it.
    void launchAgentText()
    {
        const QByteArray text = Autostart::entryText(PlatformProfile::macOS(),
                                                     QStringLiteral("/Applications/K & S.app/Contents/MacOS/K"),
                                                     QStringLiteral("com.korvela.server"));
        QCOMPARE(text,
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\">\n<dict>\n"
                            "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n"
                            "\t<key>Label</key>\n\t<string>com.korvela.server</string>\n"
                            "\t<key>ProgramArguments</key>\n\t<array>\n"
                            "\t\t<string>/Applications/K &amp; S.app/Contents/MacOS/K</string>\n\t</array>\n"
                            "\t<key>RunAtLoad</key>\n\t<true/>\n"
                            "</dict>\n</plist>\n"));
    }

    // The first disable runs with no agent file and still makes one bootout call. enable makes
    // none, since exactly two calls are expected after enable and the second disable.
    void macDisableBootsOutEvenWithoutTheFile()
    {
        TestHome home;
        QStringList calls;
        Autostart::setLauncher([&](const QString& program, const QStringList& arguments) {
            calls << program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
        });
        Autostart::disable(PlatformProfile::macOS());
        Autostart::enable(PlatformProfile::macOS());
        QVERIFY(Autostart::enabled());
        Autostart::disable(PlatformProfile::macOS());
        QVERIFY(!Autostart::enabled());
        const QString call = QStringLiteral("/bin/launchctl bootout gui/%1/com.korvela.server").arg(::getuid());
        QCOMPARE(calls, (QStringList{call, call}));
        // After the Linux disable the count must still be 2: that path makes no launcher call.
        Autostart::disable(PlatformProfile::linuxDesktop()); // Linux asks no service manager
        QCOMPARE(calls.size(), 2);
        // A no-op launcher is put back because the recorder captured `calls` by reference, and
        // that list dies with this test.
        Autostart::setLauncher([](const QString&, const QStringList&) {});
    }

    // The entry, read back by the rules, runs the app; a failed run is started again
    // after a pause, a normal quit is final, a few failures in a row are final too, and a
    // program that is gone is not run at all.
    void linuxEntryRestartsOnlyAfterFailure_data()
    {
        // firstExit is the first run's exit code and laterExit that of every run from the second
        // on. runs is how many times the program must have run, and entryExit is the exit code of
        // the entry's own command.
        QTest::addColumn<QByteArray>("firstExit");
        QTest::addColumn<QByteArray>("laterExit");
        QTest::addColumn<int>("runs");
        QTest::addColumn<int>("entryExit");
        QTest::newRow("normal quit") << QByteArray("0") << QByteArray("0") << 1 << 0;
        QTest::newRow("crash, then quit") << QByteArray("1") << QByteArray("0") << 2 << 0;
        // When every run fails, the entry must stop after Autostart::restartAttempts runs and
        // itself exit 1.
        QTest::newRow("failing every time") << QByteArray("1") << QByteArray("1") << Autostart::restartAttempts << 1;
        // Empty exit codes mean the script is deleted before the entry runs: no run at all, and
        // the entry exits 0.
        QTest::newRow("program gone") << QByteArray() << QByteArray() << 0 << 0;
    }
    void linuxEntryRestartsOnlyAfterFailure()
    {
        QFETCH(QByteArray, firstExit);
        QFETCH(QByteArray, laterExit);
        QFETCH(int, runs);
        QFETCH(int, entryExit);
        QTemporaryDir dir;
        // The folder name carries quotes, $HOME, backticks, a backslash, "&", ";" and "100%s". The
        // path must therefore survive the value escapes, the field codes and the shell unchanged.
        const QString folder = dir.filePath(QStringLiteral("Мои \"программы\" $HOME `x` \\ & ; 100%s"));
        const QString count = dir.filePath(QStringLiteral("runs"));
        // Each run adds one line to the count file. Once the file has two or more lines the script
        // exits with laterExit, otherwise firstExit: in "crash, then quit" run 1 exits 1 and run 2
        // sees two lines and exits 0.
        const QString app = writeScript(QDir(folder).filePath(QStringLiteral("korvela server")),
                                        "echo run >> '" + count.toUtf8() + "'\n"
                                        "[ $(wc -l < '" + count.toUtf8() + "') -ge 2 ] && exit " + laterExit + "\n"
                                        "exit " + firstExit + "\n");
        if (firstExit.isEmpty())
            QVERIFY(QFile::remove(app));
        // The pause shortened to nothing: the test counts runs, it does not wait them out.
        const QByteArray entry = Autostart::entryText(PlatformProfile::linuxDesktop(), app, QStringLiteral("com.korvela.server"), 0);
        // The command must start with sh and end with the app path exactly. The folder must appear
        // nowhere before that argument, so the path is passed as an argument and never spliced
        // into the script text.
        const QStringList argv = parseExec(execLine(entry));
        QCOMPARE(argv.value(0), QStringLiteral("sh"));
        QCOMPARE(argv.last(), app);
        QVERIFY(!argv.mid(0, argv.size() - 1).join(QLatin1Char(' ')).contains(folder));

        // The command is started directly, without a launcher, and gets up to 60 s to finish its
        // runs.
        QProcess run;
        run.start(argv.first(), argv.mid(1));
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), entryExit);
        // When the program is gone the count file never exists: open fails, readAll gives nothing
        // and the count is 0.
        QFile f(count);
        f.open(QIODevice::ReadOnly);
        QCOMPARE(f.readAll().count("run"), runs);
    }

    // Each trigger toggles autostart, and the check mark must match whether the agent file exists
    // and is non-empty.
    void menuMarkFollowsTheFile()
    {
        TestHome home;
        ScriptedDesktop desktop;
        AppDelegate delegate(desktop);
        delegate.buildMenu();
        QVERIFY(!delegate.autostartItem()->isChecked());
        delegate.autostartItem()->trigger();
        QVERIFY(delegate.autostartItem()->isChecked());
        QVERIFY(QFile::exists(home.locations().agentPlist));
        QVERIFY(QFile(home.locations().agentPlist).size() > 0);
        delegate.autostartItem()->trigger();
        QVERIFY(!delegate.autostartItem()->isChecked());
        QVERIFY(!QFile::exists(home.locations().agentPlist));

        // A folder that cannot be made: the write fails and the mark stays off.
        const QString folder = QFileInfo(home.locations().agentPlist).absolutePath();
        // The agent file's folder is replaced by an empty regular file of the same name.
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        delegate.autostartItem()->trigger();
        QVERIFY(!delegate.autostartItem()->isChecked());
    }
};

KORVELA_TEST(AutostartTest)
#include "tst_autostart.moc"
