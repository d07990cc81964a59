// One model download: Ollama's streamed lines become progress texts and one outcome.
#include "models/Models.h"
#include "models/PullDelegate.h"
#include "support/OllamaDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QLocale>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cstdio>

namespace {
// A PullDelegate fed by hand, recording what it reports.
struct Fed {
    // Each progress text the receiver reports is appended here in arrival order, so a test can
    // compare the whole sequence at once.
    QStringList texts;
    // One entry per outcome call: std::nullopt stands for success and a text for a failure, so a
    // size above one means the receiver reported twice.
    QList<std::optional<QString>> outcomes;
    // The receiver is fed by hand with no network, and its texts are expected to start with "m —
    // ". Both lambdas capture this, so a Fed must stay where it was constructed; every test here
    // keeps it as a local and never copies it.
    PullDelegate receiver{QStringLiteral("m"), [this](const QString& t) { texts << t; },
                          [this](const std::optional<QString>& e) { outcomes << e; }};
};

// Models::pull against the double, recording what arrives on the main thread.
struct Pulled {
    // Texts as they reach the main thread, after Models::pull has applied its pace.
    QStringList texts;
    // Outcomes recorded on the main thread; the tests expect exactly one per download, or none
    // once the context object is gone.
    QList<std::optional<QString>> outcomes;
    // QPointer clears itself when the reply is destroyed, so the tests use !task to check that a
    // finished or abandoned download is deleted.
    QPointer<QNetworkReply> task;
    void start(QObject* context, const QString& name, std::chrono::milliseconds limit = Models::pullLimit,
               std::chrono::milliseconds pace = Models::progressPace)
    {
        // The returned reply is the handle used for abort; context is the object whose lifetime
        // gates the callbacks, and limit and pace are passed straight through from the caller.
        task = Models::pull(
            name, context, [this](const QString& t) { texts << t; },
            [this](const std::optional<QString>& e) { outcomes << e; }, limit, pace);
    }
};

// A pace no test stream outlasts: the first text shows at once, the newest just before
// the outcome, nothing in between.
constexpr std::chrono::milliseconds wholeStream = std::chrono::hours(1);

// What that pace shows of a stream whose lines give `texts`.
QStringList firstAndNewest(const QStringList& texts)
{
    // With zero or one text the list is returned as it is, because first and last would name the
    // same element or none.
    return texts.size() <= 1 ? texts : QStringList{texts.first(), texts.last()};
}
} // namespace

// Covers the line parser through a hand-fed PullDelegate, then the whole download over HTTP
// against OllamaDouble, including pacing, the time limit, cancellation and a context object that
// goes away.
class PullTest : public QObject {
    Q_OBJECT
private slots:
    // Each row gives one line, and the test appends the feed itself. The size rows show the rule
    // being checked: percent is completed*100/total, truncated, and size is total in units of 2^30
    // bytes with one decimal.
    void progressText_data()
    {
        // The raw line bytes, without the feed.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("text"); // empty: the line gives no text
        // A status that the code recognises maps to its own fixed text instead of being echoed.
        QTest::newRow("manifest") << QByteArray(R"({"status":"pulling manifest"})") << "m — проверяю наличие";
        // A total with no completed member gives the generic fallback text, the same one an
        // unknown status gets.
        QTest::newRow("layer with total, no completed")
            << QByteArray(R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a07","total":4683073952})") << "m — готовлю";
        // 50*100/200 = 25, and 200 bytes is 0.0 in 2^30 units.
        QTest::newRow("50 of 200") << OllamaDouble::layerLine(50, 200) << "m — 25% из 0.0 ГБ";
        // 1*100/3 = 33.33, shown as 33.
        QTest::newRow("1 of 3, truncated") << OllamaDouble::layerLine(1, 3) << "m — 33% из 0.0 ГБ";
        // 2*100/3 = 66.67, shown as 66 rather than 67, so the percent is truncated.
        QTest::newRow("2 of 3, truncated not rounded") << OllamaDouble::layerLine(2, 3) << "m — 66% из 0.0 ГБ";
        QTest::newRow("29 of 100 stays whole") << OllamaDouble::layerLine(29, 100) << "m — 29% из 0.0 ГБ";
        // 6000000000 / 1073741824 = 5.588, which prints as 5.6, while 0 completed gives 0%.
        QTest::newRow("6000000000 is 5.6") << OllamaDouble::layerLine(0, 6000000000) << "m — 0% из 5.6 ГБ";
        // 2^40 bytes / 2^30 = 1024.0, which confirms the 2^30 divisor.
        QTest::newRow("1 TiB") << OllamaDouble::layerLine(1099511627776, 1099511627776) << "m — 100% из 1024.0 ГБ";
        // 300*100/200 = 150, and no cap at 100 is applied.
        QTest::newRow("more than total, not clamped") << OllamaDouble::layerLine(300, 200) << "m — 150% из 0.0 ГБ";
        // 9e18*100 = 9e20 lies beyond the range of a 64-bit integer, and the expected text writes
        // it out whole, so the product must not wrap.
        QTest::newRow("huge completed") << OllamaDouble::layerLine(9000000000000000000, 1)
                                        << "m — 900000000000000000000% из 0.0 ГБ";
        // A status member is not required; completed and total alone are enough for a percent.
        QTest::newRow("sizes without status") << QByteArray(R"({"completed":1,"total":2})") << "m — 50% из 0.0 ГБ";
        // 5e1 and 200.0 are whole values written as reals, and they are accepted as sizes: 50/200
        // gives 25%.
        QTest::newRow("whole number written as a real") << QByteArray(R"({"completed":5e1,"total":200.0})")
                                                        << "m — 25% из 0.0 ГБ";
        // A zero total would divide by zero, so the line falls back to its status text.
        QTest::newRow("total 0: the status") << QByteArray(R"({"status":"pulling x","total":0,"completed":0})")
                                             << "m — готовлю";
        // A fractional completed is not taken as a size, so the status text is shown instead.
        QTest::newRow("fraction: the status") << QByteArray(R"({"status":"writing manifest","total":3,"completed":1.5})")
                                              << "m — записываю";
        // Sizes given as JSON strings are not counted either.
        QTest::newRow("sizes as texts: the status")
            << QByteArray(R"({"status":"verifying sha256 digest","total":"3","completed":"1"})") << "m — проверяю целостность";
        QTest::newRow("success") << QByteArray(R"({"status":"success"})") << "m — готово";
        // Status words are matched whole: "successful" is not "success".
        QTest::newRow("success is whole") << QByteArray(R"({"status":"successful"})") << "m — готовлю";
        QTest::newRow("case matters") << QByteArray(R"({"status":"Pulling manifest"})") << "m — готовлю";
        QTest::newRow("escaped status") << QByteArray("{\"status\":\"\\u0073ucce\\u0073s\"}") << "m — готово";
        // A carriage return left before the feed is tolerated, as is the surrounding whitespace in
        // the next row.
        QTest::newRow("carriage return before the feed") << QByteArray("{\"status\":\"success\"}\r") << "m — готово";
        QTest::newRow("spaces around") << QByteArray(" { \"status\" : \"success\" } ") << "m — готово";
        // Nested values of every JSON kind are parsed and skipped, including an escaped quote
        // inside a string.
        QTest::newRow("nested members skipped")
            << QByteArray("{\"detail\":{\"a\":[1,-2.5e3,true,false,null,\"x\\\"y\"]},\"status\":\"success\"}") << "m — готово";
        // The rows from here to "deep nesting" give no text: either the status is not a usable
        // string, or the line is not exactly one well-formed JSON object.
        QTest::newRow("status not a text") << QByteArray(R"({"status":5})") << "";
        QTest::newRow("empty status") << QByteArray(R"({"status":""})") << "";
        QTest::newRow("empty object") << QByteArray("{}") << "";
        QTest::newRow("empty line") << QByteArray("") << "";
        QTest::newRow("plain text") << QByteArray("pulling manifest") << "";
        QTest::newRow("array") << QByteArray(R"([{"status":"success"}])") << "";
        QTest::newRow("unfinished object") << QByteArray(R"({"status":"success")") << "";
        QTest::newRow("trailing garbage") << QByteArray(R"({"status":"success"} x)") << "";
        QTest::newRow("two objects") << QByteArray(R"({"status":"success"}{"status":"success"})") << "";
        QTest::newRow("single quotes") << QByteArray("{'status':'success'}") << "";
        QTest::newRow("bad escape") << QByteArray("{\"status\":\"\\x\"}") << "";
        // A leading zero makes the whole line invalid, even though its status says success.
        QTest::newRow("bad number") << QByteArray(R"({"status":"success","total":01})") << "";
        // 5000 nested arrays in one member; the test expects no text, and the parse must also
        // return normally.
        QTest::newRow("deep nesting") << QByteArray("{\"a\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}") << "";
        // An error member that is not a string does not end the download, and the status is still
        // read.
        QTest::newRow("error member not a text")
            << QByteArray(R"({"error":null,"status":"success"})") << "m — готово";
    }
    void progressText()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, text);
        Fed fed;
        // The feed is added because a line is handled only once its feed arrives.
        fed.receiver.receive(line + '\n');
        QCOMPARE(fed.texts, text.isEmpty() ? QStringList{} : QStringList{text});
        // Single lines never produce an outcome; only an error line or complete() does that.
        QVERIFY(fed.outcomes.isEmpty());
    }

    // The user's locale writes "5,6"; the text keeps the dot.
    void sizeKeepsTheDotInAnyLocale()
    {
        // Some systems cannot build the locale with localedef, so the test is skipped there rather
        // than failed.
        QTemporaryDir dir;
        const QString where = dir.filePath(QStringLiteral("ru_RU.UTF-8"));
        // localedef writes a ru_RU UTF-8 locale into the temporary directory, and LOCPATH then
        // makes the C library look for locales there.
        if (QProcess::execute(QStringLiteral("localedef"), {"-i", "ru_RU", "-f", "UTF-8", where}) != 0)
            QSKIP("cannot build a Russian locale here");
        // The old LOCPATH, and below the old C locale and QLocale default, are saved so the rest
        // of the run sees them again.
        const QByteArray previous = qgetenv("LOCPATH");
        qputenv("LOCPATH", dir.path().toLocal8Bit());
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        // The C locale and QLocale are both switched, so a formatter taking its decimal mark from
        // either one would write a comma.
        QVERIFY(std::setlocale(LC_ALL, "ru_RU.UTF-8"));
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        char printed[16];
        // This line shows that the C locale is really in force: under it "%.1f" should produce
        // "5,6".
        std::snprintf(printed, sizeof printed, "%.1f", 5.6);
        Fed fed;
        fed.receiver.receive(OllamaDouble::layerLine(1500000000, 6000000000) + '\n');
        // The settings are restored before any QCOMPARE, because a failing QCOMPARE returns from
        // the function and would otherwise leave the Russian locale active.
        std::setlocale(LC_ALL, saved.c_str());
        QLocale::setDefault(QLocale::c());
        if (previous.isNull())
            qunsetenv("LOCPATH");
        else
            qputenv("LOCPATH", previous);
        QCOMPARE(QByteArray(printed), QByteArray("5,6")); // the locale was in force
        // 1500000000*100/6000000000 = 25%, and the size keeps its dot although the locale uses a
        // comma.
        QCOMPARE(fed.texts, QStringList{"m — 25% из 5.6 ГБ"});
    }

    // However the stream is cut, every line is handled once, after its line feed.
    void linesSplitAnywhere()
    {
        // Three lines: a size line, success, and an escaped status that matches none of the known
        // words and so gives the fallback text.
        const QByteArray stream = OllamaDouble::layerLine(50, 200) + "\n" + R"({"status":"success"})" + "\n"
            + "{\"status\":\"\\u0441\"}" + "\n";
        const QStringList expected{"m — 25% из 0.0 ГБ", "m — готово", "m — готовлю"};
        for (qsizetype a = 0; a <= stream.size(); ++a) {
            for (qsizetype b = a; b <= stream.size(); b += 7) {
                Fed fed;
                fed.receiver.receive(QByteArrayView(stream).first(a));
                fed.receiver.receive(QByteArrayView(stream).sliced(a, b - a));
                fed.receiver.receive(QByteArrayView(stream).sliced(b));
                QCOMPARE(fed.texts, expected);
            }
        }
        Fed bytewise;
        // The most extreme split: one byte per delivery.
        for (char c : stream)
            bytewise.receiver.receive(QByteArrayView(&c, 1));
        QCOMPARE(bytewise.texts, expected);
    }

    void lineWaitsForItsFeed()
    {
        Fed fed;
        const QByteArray first = OllamaDouble::layerLine(50, 200);
        // The first line is complete, but only 30 bytes of the second arrive, with no feed.
        fed.receiver.receive(R"({"status":"pulling manifest"})" "\n" + first.first(30));
        // Only the finished line has been handled at this point.
        QCOMPARE(fed.texts.size(), 1);
        // Between deliveries only the unfinished tail is held.
        QCOMPARE(fed.receiver.buffered(), 30);
        // The rest of the line arrives, but it is still held without a text until its feed comes.
        fed.receiver.receive(first.sliced(30));
        QCOMPARE(fed.texts.size(), 1);
        fed.receiver.receive("\n");
        QCOMPARE(fed.texts.size(), 2);
        QCOMPARE(fed.receiver.buffered(), 0);

        // A last line without its feed is read when the stream ends.
        fed.receiver.receive(R"({"error":"invalid model name"})");
        QVERIFY(fed.outcomes.isEmpty());
        // complete(nullopt) reads the held tail, and the error message taken from it becomes the
        // outcome.
        fed.receiver.complete(std::nullopt);
        QCOMPARE(fed.texts.size(), 2);
        QCOMPARE(fed.outcomes, QList<std::optional<QString>>{QStringLiteral("invalid model name")});
    }

    void errorLineEndsItOnce()
    {
        Fed fed;
        // The first error line ends the download. The success line and the second error after it
        // are not reported.
        fed.receiver.receive(R"({"status":"pulling manifest"})" "\n"
                             R"({"error":"pull model manifest: file does not exist"})" "\n"
                             R"({"status":"success"})" "\n" R"({"error":"second"})" "\n");
        // finished() is already true once the error line has been handled, before complete().
        QVERIFY(fed.receiver.finished());
        fed.receiver.receive(R"({"status":"success"})" "\n");
        // Input and completion that come after the end are ignored, including a transport error
        // passed to complete().
        fed.receiver.complete(QStringLiteral("Connection closed"));
        QCOMPARE(fed.texts, QStringList{"m — проверяю наличие"});
        QCOMPARE(fed.outcomes, QList<std::optional<QString>>{QStringLiteral("pull model manifest: file does not exist")});
    }

    // Success is Ollama's own word for it, in a 2xx answer; anything else is a failure
    // that says why.
    void outcomeAtTheEnd_data()
    {
        // The HTTP status code given to answered().
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // "" success
        // The failure reported when a 2xx stream ends without a success line.
        const QString unconfirmed = QStringLiteral("Ollama не подтвердила загрузку.");
        QTest::newRow("success line") << 200 << QByteArray(R"({"status":"success"})" "\n") << "";
        // The success line is still found when the stream ends before its feed.
        QTest::newRow("success line without its feed") << 200 << QByteArray(R"({"status":"success"})") << "";
        QTest::newRow("no JSON at all") << 200 << QByteArray("<html><body>502 Bad Gateway</body></html>\n") << unconfirmed;
        QTest::newRow("stream ends before success")
            << 200 << QByteArray(R"({"status":"pulling manifest"})" "\n" + OllamaDouble::layerLine(1, 2) + "\n") << unconfirmed;
        QTest::newRow("400 with Ollama's error, no feed") << 400 << QByteArray(R"({"error":"invalid model name"})")
                                                          << "invalid model name";
        // A non-2xx body that is not JSON gives a message containing the status code.
        QTest::newRow("500 with a page") << 500 << QByteArray("Internal Server Error") << "Ollama ответила ошибкой (код 500).";
        // With a 404, even a success line counts as a failure, because the status code decides
        // first.
        QTest::newRow("404 with success inside") << 404 << QByteArray(R"({"status":"success"})" "\n")
                                                 << "Ollama ответила ошибкой (код 404).";
    }
    void outcomeAtTheEnd()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        Fed fed;
        // answered() is called before any body bytes, as a reply delivers its status before its
        // data.
        fed.receiver.answered(status);
        fed.receiver.receive(body);
        fed.receiver.complete(std::nullopt);
        QCOMPARE(fed.outcomes, QList<std::optional<QString>>{outcome.isEmpty() ? std::nullopt : std::optional(outcome)});
        // A non-200 body is not read for progress, so no texts come from it.
        if (status != 200)
            QVERIFY(fed.texts.isEmpty()); // an error page shows no progress
        // A second complete() after the outcome is ignored.
        fed.receiver.complete(QStringLiteral("late"));
        QCOMPARE(fed.outcomes.size(), 1);
    }

    // A peer that never sends a line feed cannot make memory grow without end: a line
    // no progress line could be ends the download as a failure.
    void overlongLineEndsIt()
    {
        Fed fed;
        // Two pieces of maxLine/2+1 bytes give maxLine+2 bytes with no feed, which is just past
        // the limit.
        const QByteArray junk(PullDelegate::maxLine / 2 + 1, 'x');
        fed.receiver.receive(R"({"status":"pulling manifest"})" "\n" + junk);
        fed.receiver.receive(junk);
        // The oversized tail is dropped, not kept.
        QCOMPARE(fed.receiver.buffered(), 0);
        QCOMPARE(fed.outcomes, QList<std::optional<QString>>{QStringLiteral("Ответ Ollama не похож на загрузку модели.")});
        // The download has already failed, so a later feed and success line change nothing.
        fed.receiver.receive("\n" R"({"status":"success"})" "\n");
        fed.receiver.complete(std::nullopt);
        QCOMPARE(fed.texts, QStringList{"m — проверяю наличие"});
        QCOMPARE(fed.outcomes.size(), 1);
    }

    // The request Ollama gets, and the whole road over HTTP.
    void pullOverHttp()
    {
        // TestHome and install() point the code's Ollama base at the double for the lifetime of
        // this test.
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        // A scripted stream for a model of 6000000000 bytes, with 5 ms between chunks.
        OllamaDouble::Pull script = OllamaDouble::typical(6000000000);
        script.chunkDelayMs = 5;
        ollama.pulls.insert(QStringLiteral("qwen3:8b"), script);
        Pulled pulled;
        // With the wholeStream pace, only the first and the newest text reach the caller.
        pulled.start(this, QStringLiteral("qwen3:8b"), Models::pullLimit, wholeStream);
        QVERIFY(pulled.task);
        QTRY_COMPARE(pulled.outcomes.size(), 1);
        QCOMPARE(pulled.outcomes[0], std::nullopt);
        QCOMPARE(pulled.texts, (QStringList{"qwen3:8b — проверяю наличие", "qwen3:8b — готово"}));
        QCOMPARE(ollama.http.requests.size(), 1);
        const HttpRequest& request = ollama.http.requests[0];
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/api/pull"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        // The body must be exactly this compact JSON, with the name under "model".
        QCOMPARE(request.body, QByteArray(R"({"model":"qwen3:8b"})"));
        // The reply is deleted after it finishes, so the QPointer goes null.
        QTRY_VERIFY(!pulled.task); // the finished download goes
    }

    // Streams as Ollama sends them, end to end over HTTP.
    void streams_data()
    {
        QTest::addColumn<QString>("model");
        // With no chunks, no script is inserted, and the double answers the name by its own rules.
        QTest::addColumn<QList<QByteArray>>("chunks"); // empty: the double's own answer
        // Whether the double drops the connection after the last chunk.
        QTest::addColumn<bool>("cut");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("outcome"); // "" success, "*" any transport failure, else the text
        const QByteArray half = OllamaDouble::layerLine(100, 200);
        const QList<QByteArray> none;
        // Expected texts are written with "m — " and rewritten below to use the row's model name.
        QTest::newRow("unknown model: 200, then the error line")
            << "no-such-model:1b" << none << false << 200 << QStringList{"m — проверяю наличие"}
            << "pull model manifest: file does not exist";
        QTest::newRow("bad name: 400, one object, no feed")
            << "Bad Name!" << none << false << 400 << QStringList{} << "invalid model name";
        // The error line is split across two chunks and is still read whole. The success line
        // after it is ignored.
        QTest::newRow("error line split, then more")
            << "m" << QList<QByteArray>{"{\"err", "or\":\"max retries exceeded\"}\n{\"status\":\"success\"}\n"} << false
            << 200 << QStringList{} << "max retries exceeded";
        QTest::newRow("lines that are not JSON are skipped")
            << "m" << OllamaDouble::ragged({"pulling manifest", R"({"status":"success"})", "{oops", "[]"}) << false << 200
            << QStringList{"m — готово"} << "";
        // Progress may go down, and each line is shown as it stands. Under wholeStream only the
        // first and last of these four texts are expected.
        QTest::newRow("completed left out, then it goes down")
            << "m" << OllamaDouble::ragged({OllamaDouble::layerStart(200), OllamaDouble::layerLine(150, 200),
                                            OllamaDouble::layerLine(100, 200), R"({"status":"success"})"})
            << false << 200 << QStringList{"m — готовлю", "m — 75% из 0.0 ГБ", "m — 50% из 0.0 ГБ", "m — готово"} << "";
        QTest::newRow("last line without its feed is read")
            << "m" << QList<QByteArray>{R"({"status":"pulling manifest"})" "\n", R"({"error":"read: connection reset"})"}
            << false << 200 << QStringList{"m — проверяю наличие"} << "read: connection reset";
        QTest::newRow("ends without success") << "m" << OllamaDouble::lines({R"({"status":"pulling manifest"})", half})
                                              << false << 200 << QStringList{"m — проверяю наличие", "m — 50% из 0.0 ГБ"}
                                              << "Ollama не подтвердила загрузку.";
        // The half line left at the cut is not shown. The outcome is whatever the transport
        // reports, so the row only requires a non-empty text.
        QTest::newRow("cut mid-line") << "m" << QList<QByteArray>{half + "\n", half.first(20)} << true << 200
                                      << QStringList{"m — 50% из 0.0 ГБ"} << "*";
        // Four chunks of maxLine/2 bytes with no feed make 2*maxLine bytes, which ends the
        // download before the success line arrives.
        QTest::newRow("one enormous line")
            << "m" << QList<QByteArray>(4, QByteArray(PullDelegate::maxLine / 2, 'x')) + OllamaDouble::lines({R"({"status":"success"})"})
            << false << 200 << QStringList{} << "Ответ Ollama не похож на загрузку модели.";
        QTest::newRow("plain-text error page") << "m" << QList<QByteArray>{"Internal Server Error"} << false << 500
                                               << QStringList{} << "Ollama ответила ошибкой (код 500).";
        QTest::newRow("not found page") << "m" << QList<QByteArray>{"404 page not found"} << false << 404
                                        << QStringList{} << "Ollama ответила ошибкой (код 404).";
    }
    void streams()
    {
        QFETCH(QString, model);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, cut);
        QFETCH(int, status);
        QFETCH(QStringList, texts);
        QFETCH(QString, outcome);
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        // Only rows with chunks install a script, under the row's model name.
        if (!chunks.isEmpty()) {
            OllamaDouble::Pull script;
            script.chunks = chunks;
            script.cut = cut;
            script.status = status;
            script.chunkDelayMs = 10;
            ollama.pulls.insert(model, script);
        }
        Pulled pulled;
        pulled.start(this, model, Models::pullLimit, wholeStream);
        QTRY_COMPARE(pulled.outcomes.size(), 1);
        // The wait lets any late duplicate outcome arrive before the count is checked again.
        QTest::qWait(50); // nothing more comes
        QCOMPARE(pulled.outcomes.size(), 1);
        // The expected texts are adjusted to the model actually requested.
        for (QString& text : texts)
            text.replace(QStringLiteral("m — "), model + QStringLiteral(" — "));
        // Under wholeStream, at most the first and the newest expected texts arrive.
        QCOMPARE(pulled.texts, firstAndNewest(texts));
        if (outcome.isEmpty())
            QCOMPARE(pulled.outcomes[0], std::nullopt);
        else if (outcome == QLatin1String("*"))
            QVERIFY(pulled.outcomes[0] && !pulled.outcomes[0]->isEmpty());
        else
            QCOMPARE(pulled.outcomes[0], std::optional<QString>(outcome));
    }

    // Progress comes at a human rate, not per line: a burst of lines shows its first
    // text at once and then only the newest.
    void burstShowsFirstAndNewest()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        QList<QByteArray> burst;
        // 400 size lines followed by success. The first line is 1*100/400 = 0.25, shown as 0%.
        for (int i = 1; i <= 400; ++i)
            burst << OllamaDouble::layerLine(i, 400);
        burst << R"({"status":"success"})";
        OllamaDouble::Pull script;
        // All lines are joined into one chunk, so they reach the receiver in a single burst.
        script.chunks = {OllamaDouble::lines(burst).join()};
        ollama.pulls.insert(QStringLiteral("m"), script);
        Pulled pulled;
        // The default pace Models::progressPace applies here, unlike the HTTP tests above.
        pulled.start(this, QStringLiteral("m"));
        QTRY_COMPARE(pulled.outcomes.size(), 1);
        QCOMPARE(pulled.outcomes[0], std::nullopt);
        // The burst comes in one piece, so in practice exactly these two; a machine that
        // stalls between its slices may show one more, never one per line.
        QCOMPARE(pulled.texts.first(), QStringLiteral("m — 0% из 0.0 ГБ"));
        QCOMPARE(pulled.texts.last(), QStringLiteral("m — готово"));
        // Fewer texts than lines is the property under test. The join in the message shows what
        // arrived if it fails.
        QVERIFY2(pulled.texts.size() < burst.size(), qPrintable(pulled.texts.join(QLatin1Char('|'))));
    }

    void ollamaDownFailsAtOnce()
    {
        TestHome home;
        // The Ollama base points at a local port from freePort, and no double is installed in this
        // test.
        home.update([](Locations& l) { l.ollamaBase = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freePort())); });
        Pulled pulled;
        pulled.start(this, QStringLiteral("m"));
        // The failure must come within three seconds, before any text.
        QTRY_COMPARE_WITH_TIMEOUT(pulled.outcomes.size(), 1, 3000);
        QVERIFY(pulled.outcomes[0] && !pulled.outcomes[0]->isEmpty());
        QVERIFY(pulled.texts.isEmpty());
    }

    void cancelledThroughTheTask()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        // A steady stream long enough to still be running when the abort comes.
        ollama.pulls.insert(QStringLiteral("m"), OllamaDouble::steady(100, 100));
        Pulled pulled;
        pulled.start(this, QStringLiteral("m"));
        QTRY_VERIFY(!pulled.texts.isEmpty());
        // The download is cancelled through the reply returned by Models::pull.
        pulled.task->abort();
        QTRY_COMPARE(pulled.outcomes.size(), 1);
        QVERIFY(pulled.outcomes[0] && !pulled.outcomes[0]->isEmpty());
        const qsizetype seen = pulled.texts.size();
        // After the abort outcome, no further texts or outcomes may arrive.
        QTest::qWait(300);
        QCOMPARE(pulled.texts.size(), seen);
        QCOMPARE(pulled.outcomes.size(), 1);
    }

    // The limit counts the whole download, not silence: a stream that keeps coming
    // (here for far longer than the limit) still ends when its time is up.
    void limitEndsAStreamThatKeepsComing()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        // A steady stream meant to outlast the 1000 ms limit given below.
        ollama.pulls.insert(QStringLiteral("m"), OllamaDouble::steady(3000, 20));
        Pulled pulled;
        // A limit of one second is passed in place of Models::pullLimit.
        pulled.start(this, QStringLiteral("m"), std::chrono::milliseconds(1000));
        // The 30-second wait only bounds the test. The limit itself is expected to end the stream
        // much sooner.
        QTRY_COMPARE_WITH_TIMEOUT(pulled.outcomes.size(), 1, 30000);
        QCOMPARE(pulled.outcomes[0], std::optional<QString>(QStringLiteral("Превышен лимит времени на запрос.")));
        const qsizetype seen = pulled.texts.size();
        QTest::qWait(200);
        // No texts arrive after the timeout outcome.
        QCOMPARE(pulled.texts.size(), seen);
        // The timed-out reply is deleted as well.
        QTRY_VERIFY(!pulled.task);
    }

    void nothingReportedOnceTheCallerIsGone()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        OllamaDouble::Pull script = OllamaDouble::typical();
        script.chunkDelayMs = 20;
        ollama.pulls.insert(QStringLiteral("m"), script);
        Pulled pulled;
        // The caller is a heap object so that it can be deleted in the middle of the download.
        auto* caller = new QObject;
        pulled.start(caller, QStringLiteral("m"));
        QTRY_VERIFY(!pulled.texts.isEmpty());
        // Once the context object is deleted, neither callback may run again.
        delete caller;
        const qsizetype seen = pulled.texts.size();
        // The reply still finishes and is deleted without a caller.
        QTRY_VERIFY(!pulled.task); // the download runs to its end unobserved
        QTest::qWait(50);
        QCOMPARE(pulled.texts.size(), seen);
        // No outcome is delivered to a caller that has gone.
        QVERIFY(pulled.outcomes.isEmpty());
    }
};

KORVELA_TEST(PullTest)
#include "tst_pull.moc"
