// The model dialog: the check, the question, and the downloads one after another in the
// progress window, against an Ollama double and the user's scripted answers.
#include "models/ModelsFlow.h"
#include "platform/Waiting.h"
#include "support/FloodServer.h"
#include "support/PeakMemory.h"
#include "support/HttpDouble.h"
#include "support/OllamaDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"

#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {
QString askText(const QString& lines)
{
    return QStringLiteral("Korvela обрабатывает почту на этом компьютере, и для этого ей нужны языковые модели. Не хватает:\n\n%1\n\nЭто десятки гигабайт: загрузка занимает от получаса до нескольких часов, в зависимости от скорости соединения. Прервать можно в любой момент — уже скачанное сохранится.\n\nВыбрать другие модели можно в настройках Korvela, раздел «Модели».").arg(lines);
}

// A backend whose settings name three models, with the password the app sends it.
struct Backend {
    HttpDouble http;
    explicit Backend(TestHome& home)
    {
        home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=pa55\n");
        http.route("GET", "/api/settings",
                   HttpResponse::json(200, R"({"settings":{"ollama.chat_model":"a","ollama.draft_model":"b",)"
                                           R"("ollama.embed_model":"c"}})"));
        home.update([this](Locations& l) { l.serverURL = http.url(); });
    }
};

// "i из n" as the window writes it.
QString of(int i, int n)
{
    return QStringLiteral("%1 из %2").arg(i).arg(n);
}

// A download that shows its quarter mark for a good while (blank lines are no
// progress), then ends.
OllamaDouble::Pull lingering()
{
    OllamaDouble::Pull pull;
    pull.chunks = OllamaDouble::lines({R"({"status":"pulling manifest"})", OllamaDouble::layerLine(50, 200)});
    pull.chunks += QList<QByteArray>(10, "\n");
    pull.chunks += OllamaDouble::lines({R"({"status":"success"})"});
    pull.chunkDelayMs = 100;
    return pull;
}

struct Visit {
    QString model;
    QString waitingText;
    bool waitingVisible = false;
};
} // namespace

class ModelDialogTest : public QObject {
    Q_OBJECT
private slots:
    void nothingMissing()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        ollama.models = QStringList{"qwen3.5:9b", "qwen3.5:35b", "qwen3-embedding:8b"};
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE(desktop.alerts.size(), 1);
        QCOMPARE(desktop.alerts[0].title, QStringLiteral("Модели на месте"));
        QCOMPARE(desktop.alerts[0].text, QStringLiteral("Всё необходимое уже загружено, Korvela готова к работе."));
        QVERIFY(desktop.alerts[0].buttons.isEmpty());
        QVERIFY(ollama.pulled.isEmpty());
    }

    void laterStartsNothing()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        ollama.models = QStringList{"qwen3-embedding:8b"};
        ScriptedDesktop desktop;
        desktop.answer(QStringLiteral("Позже"));
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE(desktop.alerts.size(), 1);
        const Alert& ask = desktop.alerts[0];
        QCOMPARE(ask.title, QStringLiteral("Нужно загрузить модели"));
        QCOMPARE(ask.text, askText(QStringLiteral("• qwen3.5:9b — разбор писем и быстрые ответы\n"
                                                  "• qwen3.5:35b — черновики писем и сводки")));
        QCOMPARE(ask.buttons, (QStringList{"Загрузить", "Позже"}));
        QVERIFY(desktop.unmatched.isEmpty());
        QTest::qWait(200);
        QCOMPARE(desktop.alerts.size(), 1);
        QVERIFY(ollama.pulled.isEmpty());
        QVERIFY(!waiting.window());
        QVERIFY(!flow.runningDownload());
    }

    void threeModelsOneAfterAnother()
    {
        TestHome home;
        Backend backend(home);
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("a"), lingering());
        ollama.pulls.insert(QStringLiteral("b"), OllamaDouble::typical());
        ollama.pulls.insert(QStringLiteral("c"), OllamaDouble::typical(6000000000));
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        QList<Visit> visits;
        ollama.onPull = [&](const QString& model) {
            visits << Visit{model, waiting.text(), waiting.visible()};
        };
        bool visibleAtTheEnd = true;
        QString textAtTheEnd;
        QSignalSpy refreshed(&host, &TestHost::refreshed);
        int refreshedDuringTheAlert = -1;
        desktop.answer(QStringLiteral("Загрузить"));
        desktop.answer({acknowledgeButton, -1, {}, [&] {
                            visibleAtTheEnd = waiting.visible();
                            textAtTheEnd = waiting.text();
                            refreshedDuringTheAlert = static_cast<int>(refreshed.size());
                        }});
        flow.checkModels();

        // Progress replaces the text, with the place in the sequence after it.
        QTRY_COMPARE(waiting.text(), QStringLiteral("a — 25% из 0.0 ГБ  ·  ") + of(1, 3));
        QVERIFY(flow.runningDownload());
        QCOMPARE(ollama.pulled, QStringList{"a"});

        QTRY_COMPARE_WITH_TIMEOUT(desktop.alerts.size(), 2, 10000);
        QCOMPARE(desktop.alerts[0].text, askText(QStringLiteral("• a — разбор писем и быстрые ответы\n"
                                                                "• b — черновики писем\n"
                                                                "• c — поиск по переписке")));
        QCOMPARE(ollama.pulled, (QStringList{"a", "b", "c"}));
        // Each download starts only after the one before has ended, and the window's
        // text starts afresh for it.
        QCOMPARE(visits.size(), 3);
        const QStringList counts{of(1, 3), of(2, 3), of(3, 3)};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(visits[i].waitingText, QStringLiteral("Загружаю %1… (%2)").arg(visits[i].model, counts[i]));
            QVERIFY(visits[i].waitingVisible);
        }
        const Alert& finished = desktop.alerts[1];
        QCOMPARE(finished.title, QStringLiteral("Модели загружены"));
        QCOMPARE(finished.text, QStringLiteral("Korvela готова к работе."));
        QVERIFY(finished.buttons.isEmpty());
        QVERIFY(!visibleAtTheEnd); // hidden before the alert
        QCOMPARE(textAtTheEnd, QStringLiteral("c — готово  ·  ") + of(3, 3));
        QVERIFY(desktop.unmatched.isEmpty());
        // The menu is brought up to date once the alert is dismissed.
        QCOMPARE(refreshedDuringTheAlert, 0);
        QTRY_COMPARE(refreshed.size(), 1);
    }

    // A failed download ends the sequence with Ollama's words after a Russian sentence,
    // and those words reach the alert as text: no escape sequences, no reversed line.
    void failureOnTheSecondEndsTheSequence_data()
    {
        QTest::addColumn<QList<QByteArray>>("refusal");
        QTest::addColumn<QString>("words");
        // No script for "b": Ollama answers with its error line.
        QTest::newRow("error line") << QList<QByteArray>{} << "pull model manifest: file does not exist";
        QTest::newRow("escapes and a reversed line")
            << OllamaDouble::lines(
                   {R"({"status":"pulling manifest"})",
                    // JSON escapes, written out (moc cannot read this line as a raw string).
                    "{\"error\":\"pull model manifest: \\u001b[31mfile\\u001b[0m does\\u0007 not\\rexist \\u202egnp.exe\"}"})
            << "pull model manifest: file does not\nexist gnp.exe";
    }
    void failureOnTheSecondEndsTheSequence()
    {
        QFETCH(QList<QByteArray>, refusal);
        QFETCH(QString, words);
        TestHome home;
        Backend backend(home);
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("a"), OllamaDouble::typical());
        if (!refusal.isEmpty()) {
            OllamaDouble::Pull refused;
            refused.chunks = refusal;
            ollama.pulls.insert(QStringLiteral("b"), refused);
        }
        ollama.pulls.insert(QStringLiteral("c"), OllamaDouble::typical());
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE(desktop.alerts.size(), 2);
        const Alert& failed = desktop.alerts[1];
        QCOMPARE(failed.title, QStringLiteral("Модель не загрузилась"));
        QCOMPARE(failed.text, QStringLiteral("Ollama не загрузила модель b.\n\n") + words);
        QVERIFY(failed.buttons.isEmpty());
        QVERIFY(!waiting.visible());
        QTest::qWait(300);
        QCOMPARE(ollama.pulled, (QStringList{"a", "b"}));
        QCOMPARE(desktop.alerts.size(), 2);
    }

    // Ollama not running: every wanted model is missing and the first download says why.
    void ollamaDown()
    {
        TestHome home;
        const int port = freePort();
        home.update([port](Locations& l) {
            l.ollamaBase = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
            l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(port));
        });
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.alerts.size(), 2, 8000);
        QCOMPARE(desktop.alerts[0].text, askText(QStringLiteral("• qwen3.5:9b — разбор писем и быстрые ответы\n"
                                                                "• qwen3.5:35b — черновики писем и сводки\n"
                                                                "• qwen3-embedding:8b — поиск по переписке")));
        const Alert& failed = desktop.alerts[1];
        QCOMPARE(failed.title, QStringLiteral("Модель не загрузилась"));
        const QString head = QStringLiteral("Ollama не загрузила модель qwen3.5:9b.\n\n");
        QVERIFY2(failed.text.startsWith(head) && failed.text.size() > head.size() + 5, qPrintable(failed.text));
        QVERIFY(!waiting.visible());
        QTest::qWait(200);
        QCOMPARE(desktop.alerts.size(), 2);
    }

    // Quitting cancels the running download; the user is not told of a failure they caused.
    void shutdownCancelsTheDownload()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("qwen3.5:9b"), OllamaDouble::steady(200, 50));
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE(waiting.text(), QStringLiteral("qwen3.5:9b — 50% из 0.0 ГБ  ·  ") + of(1, 3));
        QPointer<QNetworkReply> task = flow.runningDownload();
        QVERIFY(task);
        bool aborted = false;
        connect(task, &QNetworkReply::errorOccurred, this,
                [&](QNetworkReply::NetworkError e) { aborted = e == QNetworkReply::OperationCanceledError; });
        flow.shutDown();
        QVERIFY(aborted);
        QTest::qWait(300);
        QVERIFY(!task);
        QCOMPARE(desktop.alerts.size(), 1);
        QCOMPARE(ollama.pulled, QStringList{"qwen3.5:9b"});
    }

    // "Прервать" stops the running download and the rest of the list, without an
    // alert; the next check starts afresh.
    void cancelStopsTheRest()
    {
        TestHome home;
        Backend backend(home);
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("a"), OllamaDouble::typical());
        ollama.pulls.insert(QStringLiteral("b"), OllamaDouble::steady(600, 50));
        ollama.pulls.insert(QStringLiteral("c"), OllamaDouble::typical());
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        QTRY_COMPARE(waiting.text(), QStringLiteral("b — 50% из 0.0 ГБ  ·  ") + of(2, 3));
        QVERIFY(waiting.cancellable());
        QVERIFY(waiting.cancelButton()->isVisible());
        QCOMPARE(waiting.cancelButton()->text(), QStringLiteral("Прервать"));
        QPointer<QNetworkReply> task = flow.runningDownload();
        QTest::mouseClick(waiting.cancelButton(), Qt::LeftButton);
        QVERIFY(!waiting.visible());
        QTRY_VERIFY(!task); // the request is over
        QTest::qWait(300);
        QCOMPARE(desktop.alerts.size(), 1); // only the question
        QCOMPARE(ollama.pulled, (QStringList{"a", "b"}));

        // Afterwards the check runs again as usual.
        ollama.models = QStringList{"a"};
        desktop.answer(QStringLiteral("Позже"));
        flow.checkModels();
        QTRY_COMPARE(desktop.alerts.size(), 2);
        QCOMPARE(desktop.alerts[1].title, QStringLiteral("Нужно загрузить модели"));
    }

    // A second "Модели для работы…" during a download brings its window forward; it
    // neither asks again nor starts a second download.
    void secondCheckBringsTheDownloadForward()
    {
        TestHome home;
        Backend backend(home);
        OllamaDouble ollama;
        ollama.install(home);
        ollama.pulls.insert(QStringLiteral("a"), OllamaDouble::steady(600, 50));
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        flow.checkModels();
        flow.checkModels(); // while the first still asks Ollama: ignored
        const QString progress = QStringLiteral("a — 50% из 0.0 ГБ  ·  ") + of(1, 3);
        QTRY_COMPARE(waiting.text(), progress);
        QCOMPARE(desktop.alerts.size(), 1);

        const int other = 0;
        waiting.show(&other, QStringLiteral("Другое дело…")); // other work covers the download
        QCOMPARE(waiting.text(), QStringLiteral("Другое дело…"));
        flow.checkModels();
        QVERIFY(waiting.visible());
        QVERIFY(waiting.cancellable());
        QCOMPARE(waiting.text(), progress);
        waiting.hide(&other); // ends behind it: nothing changes on screen
        QCOMPARE(waiting.text(), progress);
        QTest::qWait(300);
        QCOMPARE(desktop.alerts.size(), 1);
        QCOMPARE(ollama.pulled, QStringList{"a"});
        QCOMPARE(ollama.http.requests.size(), 2); // the first check's list and its one download
        flow.cancelModels();
    }

    // An Ollama that streams valid progress lines without end, as fast as loopback
    // carries them: the app reads at its own pace, memory stays flat, the event loop
    // keeps turning, the window shows progress and "Прервать" ends the download.
    void endlessFastStreamStaysBounded()
    {
        TestHome home;
        FloodServer ollama({"application/x-ndjson", R"({"status":"pulling manifest"})" "\n",
                            OllamaDouble::layerLine(1, 2) + '\n', {}, -1});
        home.update([&](Locations& l) { l.ollamaBase = ollama.url(); });
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        ModelsFlow flow(desktop, waiting, host);
        const bool measured = PeakMemory::reset() && PeakMemory::meaningful();

        // Ticks that come while the flood runs: each notes how far it had got.
        QList<qint64> ticks;
        QTimer tick;
        tick.setInterval(20);
        connect(&tick, &QTimer::timeout, this, [&] { ticks << ollama.sent(); });
        tick.start();
        flow.download(QStringList{QStringLiteral("m")}, 0);
        // As much as the ceiling itself, so a reader that kept it all would be caught;
        // where memory is not measured, enough to see the loop turn meanwhile.
        const qint64 flood = measured ? PeakMemory::ceiling : PeakMemory::ceiling / 6;
        QTRY_VERIFY_WITH_TIMEOUT(ollama.sent() > flood || (measured && PeakMemory::peakBytes() > PeakMemory::ceiling),
                                 300000);
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
        const auto during = std::count_if(ticks.cbegin(), ticks.cend(), [flood](qint64 sent) { return sent > 0 && sent < flood; });
        QVERIFY2(during >= 3, qPrintable(QString::number(during)));
        QTRY_COMPARE(waiting.text(), QStringLiteral("m — 50% из 0.0 ГБ  ·  ") + of(1, 1));

        QTest::mouseClick(waiting.cancelButton(), Qt::LeftButton);
        QVERIFY(!waiting.visible());
        QTRY_VERIFY(ollama.hungUp());
        QTRY_VERIFY(!flow.runningDownload());
        QVERIFY(desktop.alerts.isEmpty());
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
    }
};

KORVELA_TEST(ModelDialogTest)
#include "tst_model_dialog.moc"
