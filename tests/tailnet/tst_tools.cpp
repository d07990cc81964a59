/*
 * Checks how the Tailnet layer finds the tailscale tool and runs it. The first tests lay out
 * installed paths and the resources' tools folder through a TailscaleDouble, then check cli(),
 * external(), resourceTools() and socketArguments(). An executable installed client is preferred
 * and is called without extra arguments. The resources' tool counts only when an executable
 * tailscaled sits next to it, and it is called with --socket. The run tests use small shell
 * scripts to check the merged and separate outputs, the output cap, the time limit, the ending of
 * whatever a call started and tools that cannot start; the last test checks how toolFailure makes
 * a tool's text fit to show.
 */
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"
#include "tailnet/Process.h"
#include "tailnet/Tailnet.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTest>

namespace {
// What to put at a candidate path of an installed client.
void place(TailscaleDouble& tailscale, const QString& path, const QString& kind)
{
    if (kind == QLatin1String("tool")) {
        tailscale.installClient(path);
    } else if (kind == QLatin1String("plain")) {
        tailscale.installClient(path);
        // The same file, but with no execute bit, so the search must pass it over.
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    } else if (kind == QLatin1String("folder")) {
        // A directory at the path; "none", or any other kind, leaves the path empty.
        QDir().mkpath(path);
    }
}

// Builds a scripted answer from key–value pairs; if a key repeats, its last value wins.
QJsonObject answer(std::initializer_list<QPair<QString, QJsonValue>> fields)
{
    QJsonObject object;
    for (const auto& [key, value] : fields)
        object.insert(key, value);
    return object;
}
} // namespace

class ToolsTest : public QObject {
    Q_OBJECT
private slots:
    void choosesTheTool_data()
    {
        QTest::addColumn<QString>("first");   // what is at the first installed path
        QTest::addColumn<QString>("second");  // ... at the second
        QTest::addColumn<QString>("daemon");  // tailscaled in the resources: tool, plain, none
        QTest::addColumn<QString>("expected"); // first, second, resources, none

        // The installed client is chosen even when the resources could serve the call.
        QTest::newRow("installed client wins over resources") << "tool" << "tool" << "tool" << "first";
        QTest::newRow("first not executable") << "plain" << "tool" << "tool" << "second";
        // There is no daemon, yet the second installed client is still chosen: only the resources'
        // tool needs tailscaled.
        QTest::newRow("first is a folder") << "folder" << "tool" << "none" << "second";
        QTest::newRow("resources when nothing installed") << "none" << "none" << "tool" << "resources";
        // A non-executable installed copy falls back to the resources, not to nothing.
        QTest::newRow("installed copy not executable") << "plain" << "none" << "tool" << "resources";
        // The resources' tool counts only with an executable tailscaled next to it.
        QTest::newRow("daemon not executable") << "none" << "none" << "plain" << "none";
        QTest::newRow("no daemon in resources") << "none" << "none" << "none" << "none";
    }
    void choosesTheTool()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, daemon);
        QFETCH(QString, expected);

        TailscaleDouble tailscale;
        const QString firstPath = tailscale.path(QStringLiteral("usr/bin/tailscale"));
        const QString secondPath = tailscale.path(QStringLiteral("usr/local/bin/tailscale"));
        place(tailscale, firstPath, first);
        place(tailscale, secondPath, second);
        tailscale.useInstalledPaths({firstPath, secondPath});
        const QString daemonPath = QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscaled"));
        // The tools folder holds an executable tailscaled; this removes it, or its execute bit, to
        // match the row.
        if (daemon == QLatin1String("none"))
            QFile::remove(daemonPath);
        else if (daemon == QLatin1String("plain"))
            QFile(daemonPath).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        TestHome home(tailscale.resources());
        const QString resourceTool = QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscale"));

        // Every row makes the same call, so the outcome differs only by which tool, if any, was
        // found.
        const Tailnet::Result result = Tailnet::run({QStringLiteral("status"), QStringLiteral("--json")});
        const QList<QJsonObject> calls = tailscale.calls();

        // With no tool to run, the result is status 127 with no output, and no process is started.
        if (expected == QLatin1String("none")) {
            QVERIFY(!Tailnet::cli());
            QVERIFY(!Tailnet::resourceTools());
            QCOMPARE(result.status, 127);
            QCOMPARE(result.output, QString());
            QVERIFY(calls.isEmpty());
            return;
        }
        QCOMPARE(calls.size(), 1);
        const QString ran = calls.first().value(QLatin1String("path")).toString();
        if (expected == QLatin1String("resources")) {
            QVERIFY(!Tailnet::external());
            QCOMPARE(Tailnet::resourceTools(), std::optional(tailscale.toolsFolder()));
            QCOMPARE(Tailnet::cli(), std::optional(resourceTool));
            const QStringList socket = {QStringLiteral("--socket"), Tailnet::socketFile()};
            QCOMPARE(Tailnet::socketArguments(), socket);
            QCOMPARE(ran, resourceTool);
            QCOMPARE(tailscale.toolCalls().first(), (socket + QStringList{"status", "--json"}));
            // No daemon listens: the tool's complaint is the output.
            QCOMPARE(result.status, 1);
            QVERIFY(result.output.contains(QLatin1String("failed to connect to local tailscaled")));
        } else {
            // An installed client gets no socket arguments, and the double answers NeedsLogin with
            // status 0.
            const QString chosen = expected == QLatin1String("first") ? firstPath : secondPath;
            QCOMPARE(Tailnet::external(), std::optional(chosen));
            QCOMPARE(Tailnet::cli(), std::optional(chosen));
            QVERIFY(Tailnet::socketArguments().isEmpty());
            QCOMPARE(ran, chosen);
            QCOMPARE(tailscale.toolCalls().first(), (QStringList{"status", "--json"}));
            QCOMPARE(result.status, 0);
            QVERIFY(result.output.contains(QLatin1String("\"BackendState\": \"NeedsLogin\"")));
        }
    }

    void installedClientIsLookedForOnEveryRead()
    {
        TailscaleDouble tailscale;
        const QString client = tailscale.path(QStringLiteral("bin/tailscale"));
        tailscale.useInstalledPaths({client});
        TestHome home(tailscale.resources());
        QVERIFY(!Tailnet::external());
        // No client is installed yet, so the resources' tool is used, with its two socket
        // arguments.
        QCOMPARE(Tailnet::socketArguments().size(), 2);

        tailscale.installClient(client);
        // The client is found right after installing it: the installed paths are checked on each
        // call.
        QCOMPARE(Tailnet::cli(), std::optional(client));
        QVERIFY(Tailnet::socketArguments().isEmpty());

        QFile::remove(client);
        // Once the client is removed, the resources' tool is chosen again.
        QCOMPARE(Tailnet::cli(), std::optional(QDir(tailscale.toolsFolder()).filePath(QStringLiteral("tailscale"))));
    }

    void pathsFollowTheDataAndResourcesFolders()
    {
        TailscaleDouble tailscale;
        TestHome home(tailscale.resources());
        const QDir data(home.locations().dataFolder);
        // Both files sit under dataFolder/tailscale.
        QCOMPARE(Tailnet::stateFile(), data.filePath(QStringLiteral("tailscale/state")));
        QCOMPARE(Tailnet::socketFile(), data.filePath(QStringLiteral("tailscale/socket")));
        QVERIFY(Tailnet::resourceTools());
        // Clearing resourcesFolder removes the resources' tools, and with no installed client
        // there is then no tool at all.
        home.update([](Locations& l) { l.resourcesFolder.clear(); });
        QVERIFY(!Tailnet::resourceTools());
        QVERIFY(!Tailnet::cli());
    }

    void runReadsBothStreams_data()
    {
        QTest::addColumn<QJsonObject>("scripted");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output");

        QTest::newRow("standard output") << answer({{"output", "hello\n"}}) << 0 << "hello\n";
        // Standard error is part of the output, and the exit code is passed through.
        QTest::newRow("standard error only")
            << answer({{"output", "warning: something\n"}, {"stderr", true}, {"exit", 3}}) << 3
            << "warning: something\n";
        QTest::newRow("exit code without output") << answer({{"exit", 42}}) << 42 << "";
        // Output that is not UTF-8 is dropped as a whole, while the exit code still arrives.
        QTest::newRow("not UTF-8") << answer({{"invalidUtf8", true}, {"exit", 4}}) << 4 << "";
        QTest::newRow("Russian text") << answer({{"output", "Сеть «дом» — готово…"}}) << 0 << "Сеть «дом» — готово…";
    }
    void runReadsBothStreams()
    {
        QFETCH(QJsonObject, scripted);
        QFETCH(int, status);
        QFETCH(QString, output);
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        tailscale.script(QStringLiteral("status"), scripted);
        TestHome home(tailscale.resources());

        const Tailnet::Result result = Tailnet::run({QStringLiteral("status")});
        QCOMPARE(result.status, status);
        QCOMPARE(result.output, output);
    }

    // Both streams reach the user's text, each in its order; only standard output is parsed.
    void runKeepsTheStreamsApart()
    {
        TailscaleDouble tailscale;
        // The script alternates between the two streams and ends by printing its own arguments to
        // standard error, which shows they were passed as "serve status".
        const QString client = writeScript(tailscale.path(QStringLiteral("bin/tailscale")),
                                           "echo one; echo two >&2; echo three; echo \"$*\" >&2\n");
        tailscale.useInstalledPaths({client});
        TestHome home;
        const Tailnet::Result result = Tailnet::run({QStringLiteral("serve"), QStringLiteral("status")});
        QCOMPARE(result.status, 0);
        // standardOutput holds only what went to standard output, in its order.
        QCOMPARE(result.standardOutput, QStringLiteral("one\nthree\n"));
        QStringList lines = result.output.split(QLatin1Char('\n'));
        // The interleaving of the two streams in output is not fixed, so only the order within
        // each stream is checked, then the full set of lines after sorting; the empty line comes
        // from the final line break.
        QCOMPARE(lines.indexOf(QStringLiteral("one")) < lines.indexOf(QStringLiteral("three")), true);
        QCOMPARE(lines.indexOf(QStringLiteral("two")) < lines.indexOf(QStringLiteral("serve status")), true);
        lines.sort();
        QCOMPARE(lines, (QStringList{"", "one", "serve status", "three", "two"}));
    }

    void runDoesNotStallOnLargeOutput()
    {
        TailscaleDouble tailscale;
        tailscale.useInstalledClient();
        // Three million bytes on standard error alone: if that stream were not read while the tool
        // runs, the tool would block on a full pipe and the call would run into its limit.
        tailscale.script(QStringLiteral("status"), answer({{"bytes", 3000000}, {"stderr", true}}));
        TestHome home;
        // The second argument is the time limit in seconds; this row also needs outputLimit to be
        // at least 3,000,000.
        const Tailnet::Result result = Tailnet::run({QStringLiteral("status")}, 60);
        QCOMPARE(result.status, 0);
        QCOMPARE(result.output.size(), 3000000);
    }

    // What a tool may say in one call is capped, both streams together: past the cap
    // it is ended and the call fails with nothing to parse, whatever its exit code.
    void runCapsTheOutput_data()
    {
        QTest::addColumn<qint64>("out");
        QTest::addColumn<qint64>("err");
        QTest::addColumn<int>("status");
        // The rows are built from the cap itself, so they follow any change to outputLimit.
        const qint64 cap = Tailnet::detail::outputLimit;
        QTest::newRow("standard output up to the cap") << cap << qint64(0) << 3;
        // One byte over the cap is enough to end the call with -1 and no output.
        QTest::newRow("one byte past it") << cap + 1 << qint64(0) << -1;
        QTest::newRow("standard error past it") << qint64(0) << cap + 1 << -1;
        // cap / 2 + 1 plus cap / 2 is cap + 1 when the cap is even; an odd cap would total exactly
        // cap, and this row would no longer pass it.
        QTest::newRow("each under it, together past it") << cap / 2 + 1 << cap / 2 << -1;
        QTest::newRow("far past it") << 100 * cap << qint64(0) << -1;
    }
    void runCapsTheOutput()
    {
        QFETCH(qint64, out);
        QFETCH(qint64, err);
        QFETCH(int, status);
        TailscaleDouble tailscale;
        // The script records its pid in "<path>.pid", writes `out` letters o to standard output
        // and `err` letters e to standard error, then exits 3; that 3 shows only when the output
        // stayed within the cap.
        const QString client = writeScript(
            tailscale.path(QStringLiteral("bin/tailscale")),
            QStringLiteral("echo $$ > \"$0.pid\"; head -c %1 /dev/zero | tr '\\0' o; head -c %2 /dev/zero | tr '\\0' e >&2; exit 3\n")
                .arg(out)
                .arg(err)
                .toUtf8());
        tailscale.useInstalledPaths({client});
        TestHome home;
        const Tailnet::Result result = Tailnet::run({QStringLiteral("status")}, 120);
        QCOMPARE(result.status, status);
        // On -1 neither output field keeps anything; otherwise output holds both streams and
        // standardOutput holds the first alone.
        QCOMPARE(result.output.size(), status == -1 ? 0 : out + err);
        QCOMPARE(result.standardOutput.size(), status == -1 ? 0 : out);
        QFile pid(client + QStringLiteral(".pid"));
        QVERIFY(pid.open(QIODevice::ReadOnly));
        // Capped or not, the tool's process must be gone within 20 seconds.
        QVERIFY(TailscaleDouble::waitGone(pid.readAll().trimmed().toLongLong(), 20000));
    }

    void runEndsAToolAtItsLimit_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("atMostMs");

        // The limit is 1 second; each tool would otherwise run for an hour.
        // Each records its own pid and that of any child it leaves running.
        QTest::newRow("hangs") << QByteArray("echo $$ > \"$0.pids\"; echo before; exec sleep 3600\n") << 15 << 4000;
        // 9 is SIGKILL: a tool that ignores termination is killed, and the bound is widened to
        // 8000 ms for it.
        QTest::newRow("ignores the termination signal")
            << QByteArray("trap '' TERM; echo $$ > \"$0.pids\"; echo before; while :; do sleep 1; done\n") << 9
            << 8000;
        // The script exits 0 at once, but its background sleep keeps the output pipe open, so the
        // call still waits for the limit and then reports the tool's own 0.
        QTest::newRow("leaves a child holding the pipe")
            << QByteArray("echo $$ > \"$0.pids\"; echo before; sleep 3600 & echo $! >> \"$0.pids\"; exit 0\n")
            << 0 << 4000;
    }
    void runEndsAToolAtItsLimit()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        QFETCH(int, atMostMs);
        TailscaleDouble tailscale;
        const QString client = writeScript(tailscale.path(QStringLiteral("bin/tailscale")), script);
        tailscale.useInstalledPaths({client});
        TestHome home;

        QElapsedTimer clock;
        clock.start();
        const Tailnet::Result result = Tailnet::run({QStringLiteral("up")}, 1);
        // At least 900 ms, because every row reaches the 1-second limit; the margin allows for
        // timer precision.
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(clock.elapsed() < atMostMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.status, status);
        // What the tool said before the limit is kept.
        QCOMPARE(result.output, QStringLiteral("before\n"));
        // Nothing of the tool is left: its whole process group was ended.
        QFile pids(client + QStringLiteral(".pids"));
        QVERIFY(pids.open(QIODevice::ReadOnly));
        // Each recorded pid, the shell's and any child's, must be gone within 2 seconds.
        for (const QByteArray& pid : pids.readAll().split('\n')) {
            if (!pid.isEmpty())
                QVERIFY2(TailscaleDouble::waitGone(pid.toLongLong(), 2000), pid.constData());
        }
    }

    // What a call starts ends with it, whether the call ends by itself or at its limit:
    // also a helper in a session of its own, outside the call's process group.
    void runEndsWhatTheCallLeft_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("status");

        // The helper is cut off from every stream so that it holds none of the call's pipes; its
        // pid is appended to "<path>.pids".
        const QByteArray quiet = " </dev/null >/dev/null 2>&1 & echo $! >> \"$0.pids\"\n";
        QTest::newRow("helper in the call's group")
            << QByteArray("sleep 3600" + quiet + "echo before; exit 0\n") << 0;
        // setsid puts the helper outside the call's process group, so ending that group alone
        // would miss it.
        QTest::newRow("helper in a session of its own")
            << QByteArray("setsid sleep 3600" + quiet + "echo before; exit 0\n") << 0;
        // exec sleep makes the call itself hang, so it is ended at its 2-second limit with status
        // 15.
        QTest::newRow("its own session, the call at its limit")
            << QByteArray("setsid sleep 3600" + quiet + "echo before; exec sleep 3600\n") << 15;
    }
    void runEndsWhatTheCallLeft()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        TailscaleDouble tailscale;
        const QString client = writeScript(tailscale.path(QStringLiteral("bin/tailscale")), script);
        tailscale.useInstalledPaths({client});
        TestHome home;

        const Tailnet::Result result = Tailnet::run({QStringLiteral("up")}, 2);
        QCOMPARE(result.status, status);
        QCOMPARE(result.output, QStringLiteral("before\n"));
        QFile pids(client + QStringLiteral(".pids"));
        QVERIFY(pids.open(QIODevice::ReadOnly));
        const QList<QByteArray> left = pids.readAll().trimmed().split('\n');
        // The pids are checked with alive() and no waiting: each one must already be gone when
        // run() returns.
        QVERIFY(!left.isEmpty());
        // Gone by the time the call returns.
        for (const QByteArray& pid : left)
            QVERIFY2(!TailscaleDouble::alive(pid.toLongLong()), pid.constData());
    }

    void runReportsAToolThatCannotStart_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Not an executable format, so starting it fails.
        QTest::newRow("not a program") << QByteArray("\x01\x02garbage", 9);
        // A first line that names an interpreter which does not exist also fails to start.
        QTest::newRow("missing interpreter") << QByteArray("#!/nonexistent/interpreter\necho hi\n");
    }
    void runReportsAToolThatCannotStart()
    {
        QFETCH(QByteArray, content);
        TailscaleDouble tailscale;
        const QString client = tailscale.path(QStringLiteral("bin/tailscale"));
        QDir().mkpath(QFileInfo(client).absolutePath());
        QFile file(client);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // The file is executable by its owner, so it is found, and only starting it fails.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        tailscale.useInstalledPaths({client});
        TestHome home;
        const Tailnet::Result result = Tailnet::run({QStringLiteral("status")});
        // The result is status 127 with no output, as when no tool is found at all.
        QCOMPARE(result.status, 127);
        QCOMPARE(result.output, QString());
    }

    // What a tool says reaches an alert as text: escape sequences go whole, other controls
    // and the marks that reorder text go, line breaks stay.
    void toolTextIsShownAsText_data()
    {
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("shown"); // empty: only the sentence is left
        // The explicit size keeps an embedded NUL, where a plain C string would stop at it.
        const auto raw = [](const char* bytes, qsizetype size) { return QString::fromUtf8(bytes, size); };

        QTest::newRow("plain text and its line breaks stay")
            << "backend error: boom\nsecond line" << "backend error: boom\nsecond line";
        QTest::newRow("Russian and typographic marks stay") << "ошибка «сети» — нет" << "ошибка «сети» — нет";
        QTest::newRow("a tab stays") << "visit:\n\n\thttps://a.example/x" << "visit:\n\n\thttps://a.example/x";
        QTest::newRow("colour sequences go whole") << "\x1b[1;31merror\x1b[0m: boom" << "error: boom";
        QTest::newRow("a window title goes whole, ended by BEL") << "\x1b]0;owned\x07text" << "text";
        QTest::newRow("a hidden link goes whole, ended by ST")
            << "\x1b]8;;https://evil.example\x1b\\click\x1b]8;;\x1b\\ here" << "click here";
        QTest::newRow("a character-set choice goes whole") << "\x1b(Bplain" << "plain";
        QTest::newRow("a sequence cut short") << "text\x1b[31" << "text";
        QTest::newRow("an escape at the very end") << "text\x1b" << "text";
        // The literal is split after \x07, \x08 and \x7f because a hex escape runs on over the hex
        // digits that follow: "\x07c" would be a single character. The string holds nine
        // characters in all.
        QTest::newRow("NUL, BEL, backspace and DEL go") << raw("a\0b\x07" "c\x08" "d\x7f" "e", 9) << "abcde";
        // CR LF becomes one \n, not two line breaks.
        QTest::newRow("CR LF is one line break") << "one\r\ntwo" << "one\ntwo";
        // A lone CR turns into a line break, so "evil" cannot be drawn over "safe".
        QTest::newRow("a lone CR cannot hide what stood before it") << "safe\revil" << "safe\nevil";
        QTest::newRow("a Unicode line separator is a line break") << "a\u2028b" << "a\nb";
        // U+009B starts a sequence like ESC [, so "31m" goes with it. U+0085 is removed on its
        // own. U+0090 opens a string that U+009C closes, and everything between them goes,
        // "secret" included.
        QTest::newRow("C1 controls go, a one-character CSI with its parameters")
            << "\u009B31mred\u0085x\u0090secret\u009Cy" << "redxy";
        QTest::newRow("a right-to-left override goes") << "error in \u202Etxt.exe" << "error in txt.exe";
        QTest::newRow("embeddings, isolates and marks go")
            << "\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069h\u200Ei\u200Fj\u061Ck" << "abcdefghijk";
        // With nothing left, toolFailure returns the sentence alone, without the blank line.
        QTest::newRow("nothing left but controls") << "\x1b[0m\x07\u202E" << "";
    }
    void toolTextIsShownAsText()
    {
        QFETCH(QString, said);
        QFETCH(QString, shown);
        const QString what = QStringLiteral("Программа частной сети отказалась.");
        // The cleaned text follows the sentence after one blank line.
        QCOMPARE(Tailnet::toolFailure(what, said), shown.isEmpty() ? what : what + QStringLiteral("\n\n") + shown);
    }
};

KORVELA_TEST(ToolsTest)
#include "tst_tools.moc"
