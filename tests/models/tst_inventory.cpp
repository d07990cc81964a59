// Which models the backend wants, which Ollama has, and which are missing.
#include "models/Models.h"
#include "support/HttpDouble.h"
#include "support/OllamaDouble.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include "platform/Http.h"

#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>

namespace {
// "name | purpose" per entry, so tables can spell out the expected lists.
QStringList flat(const QList<Models::Needed>& list)
{
    // Builds one "name | purpose" string per entry, in the list's own order, so a failed QCOMPARE
    // prints both fields and any ordering difference; an empty list gives an empty QStringList.
    QStringList out;
    for (const Models::Needed& n : list)
        out << n.name + QStringLiteral(" | ") + n.purpose;
    return out;
}

// The tests run on Linux: its fallback list.
const QStringList fallbackFlat{
    QStringLiteral("qwen3.5:9b | разбор писем и быстрые ответы"),
    QStringLiteral("qwen3.5:35b | черновики писем и сводки"),
    QStringLiteral("qwen3-embedding:8b | поиск по переписке"),
};
} // namespace

// Checks Models' inventory code: turning a backend settings body into needed models with purposes,
// asking the backend and Ollama over HTTP against local doubles, handling very long or oversized
// answers, and comparing needed names against installed ones.
class InventoryTest : public QObject {
    Q_OBJECT
private slots:
    // Rows fix which keys neededFromSettings reads: under "settings" when that is an object,
    // otherwise at the top level. Only non-empty strings count, a repeated name is kept once, and
    // a body that yields no name at all gives the Linux fallback.
    void settings_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("wanted");
        // Chat and draft both name "m1", so it is listed once with the chat purpose; chat comes
        // before draft in the key table, and the draft purpose is dropped.
        QTest::newRow("shared model once, with the earlier key's purpose")
            << QByteArray(R"({"settings":{"ollama.chat_model":"m1","ollama.draft_model":"m1","ollama.embed_model":"e"}})")
            << QStringList{"m1 | разбор писем и быстрые ответы", "e | поиск по переписке"};
        // The document starts with summary, yet the output runs chat, draft, categorize, embed,
        // rerank, summary. The key "other" adds nothing.
        QTest::newRow("every key, in table order not document order")
            << QByteArray(R"({"settings":{"ollama.summary_model":"f","ollama.rerank_model":"e","ollama.embed_model":"d",)"
                          R"("ollama.categorize_model":"c","ollama.draft_model":"b","ollama.chat_model":"a","other":"x"}})")
            << QStringList{"a | разбор писем и быстрые ответы", "b | черновики писем", "c | разбор входящих",
                           "d | поиск по переписке", "e | отбор нужного при поиске", "f | сводки"};
        QTest::newRow("top level") << QByteArray(R"({"ollama.chat_model":"a"})")
                                   << QStringList{"a | разбор писем и быстрые ответы"};
        // "settings" is a string here, so the reader looks at the top-level keys instead.
        QTest::newRow("settings not an object: top level counts")
            << QByteArray(R"({"settings":"x","ollama.summary_model":"s"})") << QStringList{"s | сводки"};
        // Once "settings" is an object, the top-level chat key "c" is not read, so only "d"
        // appears.
        QTest::newRow("settings object: top-level keys not read")
            << QByteArray(R"({"settings":{"ollama.draft_model":"d"},"ollama.chat_model":"c"})")
            << QStringList{"d | черновики писем"};
        // The numeric value 7 is skipped, not turned into the name "7".
        QTest::newRow("numeric value ignored")
            << QByteArray(R"({"ollama.chat_model":7,"ollama.rerank_model":"r"})") << QStringList{"r | отбор нужного при поиске"};
        // "Qwen" and "qwen" stay as two entries: names are not case-folded when repeats are
        // removed.
        QTest::newRow("names compared exactly")
            << QByteArray(R"({"ollama.chat_model":"Qwen","ollama.draft_model":"qwen"})")
            << QStringList{"Qwen | разбор писем и быстрые ответы", "qwen | черновики писем"};
        // An empty string and null both count as absent. With no name left, the fallback is
        // returned rather than an empty list.
        QTest::newRow("all empty or absent: fallback")
            << QByteArray(R"({"settings":{"ollama.chat_model":"","ollama.embed_model":null}})") << fallbackFlat;
        // An error object, a top-level array, non-JSON and an empty body all end in the fallback,
        // never in an error.
        QTest::newRow("error object without keys: fallback") << QByteArray(R"({"detail":"Unauthorized"})") << fallbackFlat;
        QTest::newRow("array: fallback") << QByteArray(R"([{"ollama.chat_model":"a"}])") << fallbackFlat;
        QTest::newRow("not JSON: fallback") << QByteArray("<html>502</html>") << fallbackFlat;
        QTest::newRow("empty: fallback") << QByteArray() << fallbackFlat;
    }
    void settings()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, wanted);
        QCOMPARE(flat(Models::neededFromSettings(body)), wanted);
    }

    // The backend is asked with the password; its status is not looked at.
    void wantedAsksTheBackend_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("wanted");
        QTest::newRow("200") << 200 << QByteArray(R"({"settings":{"ollama.embed_model":"e"}})")
                             << QStringList{"e | поиск по переписке"};
        // The 401 row gets the fallback only because its body has no model keys. The 500 row shows
        // that the status alone changes nothing.
        QTest::newRow("500 with an object is still read")
            << 500 << QByteArray(R"({"ollama.chat_model":"a"})") << QStringList{"a | разбор писем и быстрые ответы"};
        QTest::newRow("401") << 401 << QByteArray(R"({"detail":"no"})") << fallbackFlat;
    }
    void wantedAsksTheBackend()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, wanted);
        TestHome home;
        // The token written here is expected below as the Authorization header "Bearer pa55".
        home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=pa55\n");
        HttpDouble backend;
        // The double answers GET /api/settings with the row's status and body.
        backend.route("GET", "/api/settings", HttpResponse::json(status, body));
        home.update([&](Locations& l) { l.serverURL = backend.url(); });
        std::optional<QStringList> got;
        Models::wanted(this, [&](const QList<Models::Needed>& list) { got = flat(list); });
        QVERIFY(!got); // answered later, from the event loop
        // QTRY_VERIFY keeps the event loop running until the callback has filled got.
        QTRY_VERIFY(got);
        QCOMPARE(*got, wanted);
        // Exactly one request: a failing status is not retried.
        QCOMPARE(backend.requests.size(), 1);
        QCOMPARE(backend.requests[0].headers.value("authorization"), QByteArray("Bearer pa55"));
    }

    void wantedWithoutPasswordOrBackend()
    {
        TestHome home;
        // The server URL uses a port from freePort, so the later request has nothing to connect
        // to.
        home.update([](Locations& l) { l.serverURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freePort())); });
        // No password: the fallback at once, nothing asked.
        std::optional<QStringList> got;
        Models::wanted(this, [&](const QList<Models::Needed>& list) { got = flat(list); });
        // With no password, the callback has already run inside wanted() before it returned.
        QVERIFY(got);
        QCOMPARE(*got, fallbackFlat);

        // A password but nobody listening: the fallback, later.
        home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=pa55\n");
        // Clearing got makes the wait below depend on the second call's callback, not on the value
        // left from the first.
        got.reset();
        Models::wanted(this, [&](const QList<Models::Needed>& list) { got = flat(list); });
        // The longer timeout leaves room for the failed connection to be reported.
        QTRY_VERIFY_WITH_TIMEOUT(got, 7000);
        QCOMPARE(*got, fallbackFlat);
    }

    // Rows follow the /api/tags shape. Order is kept, and entries without a string "name" are
    // skipped. One entry that is not an object discards the whole list.
    void tags_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("names in order") << QByteArray(R"({"models":[{"name":"b:latest","size":1},{"name":"a"}]})")
                                        << QStringList{"b:latest", "a"};
        QTest::newRow("none") << QByteArray(R"({"models":[]})") << QStringList{};
        QTest::newRow("entries without a textual name skipped")
            << QByteArray(R"({"models":[{"model":"x"},{"name":5},{"name":"a"}]})") << QStringList{"a"};
        // The valid "a" comes before the string "b", yet the result is empty.
        QTest::newRow("an entry that is not an object: nothing") << QByteArray(R"({"models":[{"name":"a"},"b"]})")
                                                                 << QStringList{};
        QTest::newRow("models not an array") << QByteArray(R"({"models":{"name":"a"}})") << QStringList{};
        QTest::newRow("no models member") << QByteArray(R"({"error":"x"})") << QStringList{};
        // Unlike the settings reader, a bad tags body gives no fallback, just an empty list.
        QTest::newRow("not JSON") << QByteArray("Ollama is running") << QStringList{};
    }
    void tags()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        QCOMPARE(Models::namesFromTags(body), names);
    }

    void installedAsksOllama()
    {
        TestHome home;
        OllamaDouble ollama;
        ollama.models = QStringList{"qwen3-embedding:8b", "llama3:latest"};
        ollama.install(home);
        std::optional<QStringList> got;
        Models::installed(this, [&](const QStringList& names) { got = names; });
        QTRY_VERIFY(got);
        // Names come back in the order Ollama listed them.
        QCOMPARE(*got, ollama.models);

        // Ollama not running: nothing installed.
        home.update([](Locations& l) { l.ollamaURL = QUrl(QStringLiteral("http://127.0.0.1:%1/api/tags").arg(freePort())); });
        // Reset so the wait below sees only the callback for the unreachable address.
        got.reset();
        Models::installed(this, [&](const QStringList& names) { got = names; });
        QTRY_VERIFY_WITH_TIMEOUT(got, 7000);
        // An unreachable Ollama gives an empty list, not an error.
        QVERIFY(got->isEmpty());
    }

    // A list of a hundred thousand models is read whole, and not on the main thread: the
    // event loop has its turns between the answer's end and the names.
    void aLongModelListIsReadOffTheMainThread()
    {
        TestHome home;
        OllamaDouble ollama;
        // Short entries, so the whole list stays within what a model list may be.
        QByteArray tags = "{\"models\":[";
        // Each entry has the form {"name":"model-N:latest"}, with a comma before every entry but
        // the first.
        for (int i = 0; i < 100000; ++i)
            tags += (i ? ",{\"name\":\"model-" : "{\"name\":\"model-") + QByteArray::number(i) + ":latest\"}";
        ollama.tagsBody = tags + "]}";
        ollama.install(home);
        // Each tick of the zero-interval timer below marks one pass of the event loop, so turns
        // counts passes.
        int turns = 0;
        std::optional<int> turnsAtTheAnswer;
        QTimer turn;
        turn.setInterval(0);
        connect(&turn, &QTimer::timeout, this, [&] { ++turns; });
        turn.start();
        // The client tells of a finished reply before the reply's own receivers hear of it.
        const QMetaObject::Connection answered = connect(&sharedHttp(), &QNetworkAccessManager::finished, this,
                                                         [&](QNetworkReply*) { turnsAtTheAnswer = turns; });
        std::optional<QStringList> got;
        std::optional<int> turnsAtTheNames;
        // The callback records how many passes had gone by when the names arrived.
        Models::installed(this, [&](const QStringList& names) {
            got = names;
            turnsAtTheNames = turns;
        });
        QTRY_VERIFY_WITH_TIMEOUT(got, 30000);
        // Disconnecting keeps later replies on the shared manager from writing to this test's
        // locals after it returns.
        disconnect(answered);
        QCOMPARE(got->size(), 100000);
        QCOMPARE(got->constLast(), QStringLiteral("model-99999:latest"));
        QVERIFY(turnsAtTheAnswer);
        // If the list were parsed inside the reply's own finished handling, no tick could fire in
        // between and the two counts would be equal.
        QVERIFY2(*turnsAtTheNames > *turnsAtTheAnswer, "the list was read inside the answer's handling");
    }

    // Answers far larger than a settings object or a model list can be are cut off and
    // count as none, though whole they would read well.
    void oversizedAnswersCountAsNone()
    {
        TestHome home;
        home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=pa55\n");
        HttpDouble server;
        QByteArray tags = "{\"models\":[";
        // Entries run from 14 bytes ({"name":"m0"},) to 19 bytes for six-digit numbers, about 5.6
        // MB in all, more than the 4 MiB checked below.
        for (int i = 0; i < 300000; ++i)
            tags += "{\"name\":\"m" + QByteArray::number(i) + "\"},";
        tags += "{\"name\":\"last\"}]}";
        server.route("GET", "/api/tags", HttpResponse::json(200, tags));
        // The settings answer is a valid object padded with a 5 MiB string of 'x'.
        server.route("GET", "/api/settings",
                     HttpResponse::json(200, R"({"settings":{"ollama.embed_model":"e","padding":")"
                                                 + QByteArray(5 * 1024 * 1024, 'x') + R"("}})"));
        home.update([&](Locations& l) {
            l.serverURL = server.url();
            l.ollamaURL = server.url(QStringLiteral("/api/tags"));
        });
        QVERIFY(tags.size() > 4 * 1024 * 1024);
        // 300000 numbered entries plus "last": parsing is not what fails, only the size.
        QCOMPARE(Models::namesFromTags(tags).size(), 300001); // whole, it would read well

        std::optional<QStringList> installed;
        Models::installed(this, [&](const QStringList& names) { installed = names; });
        std::optional<QStringList> wanted;
        Models::wanted(this, [&](const QList<Models::Needed>& list) { wanted = flat(list); });
        QTRY_VERIFY_WITH_TIMEOUT(installed && wanted, 20000);
        // The oversized tag list gives no names, and the oversized settings give the fallback.
        QVERIFY(installed->isEmpty());
        QCOMPARE(*wanted, fallbackFlat);
    }

    void missing_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("missing");
        // The Linux fallback names, in fallback order.
        const QStringList names{"qwen3.5:9b", "qwen3.5:35b", "qwen3-embedding:8b"};
        QTest::newRow("nothing installed") << QStringList{} << names;
        // Only the two qwen3.5 models are missing; the order of the needed list is kept.
        QTest::newRow("only the embedding model") << QStringList{"qwen3-embedding:8b"} << names.mid(0, 2);
        QTest::newRow("all, among others") << QStringList{"x", "qwen3-embedding:8b", "qwen3.5:35b", "qwen3.5:9b"}
                                           << QStringList{};
        QTest::newRow("other case is another model") << QStringList{"QWEN3.5:9B"} << names;
        // Neither a quantization suffix nor an -mlx build satisfies the bare tag.
        QTest::newRow("a tag is not a prefix") << QStringList{"qwen3.5:9b-q4_K_M", "qwen3.5:9b-mlx"} << names;
    }
    void missing()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, missing);
        QStringList got;
        // missing returns whole Needed entries; only the names are compared here.
        for (const Models::Needed& n : Models::missing(Models::fallback(PlatformProfile::linuxDesktop()), installed))
            got << n.name;
        QCOMPARE(got, missing);
    }

    // Each system's list names builds its Ollama can run: no MLX build off the Mac.
    void fallbackPerSystem_data()
    {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("macOS") << true << QStringList{"qwen3.5:9b-mlx", "qwen3.5:35b-mlx", "qwen3-embedding:8b"};
        QTest::newRow("Linux") << false << QStringList{"qwen3.5:9b", "qwen3.5:35b", "qwen3-embedding:8b"};
    }
    void fallbackPerSystem()
    {
        QFETCH(bool, mac);
        QFETCH(QStringList, names);
        const QList<Models::Needed> list = Models::fallback(mac ? PlatformProfile::macOS() : PlatformProfile::linuxDesktop());
        QStringList got;
        for (const Models::Needed& n : list)
            got << n.name;
        QCOMPARE(got, names);
        // The embedding model's purpose is the same on both systems.
        QCOMPARE(list.last().purpose, QStringLiteral("поиск по переписке"));
    }

    void latestOneWayOnly()
    {
        const QList<Models::Needed> needed{{QStringLiteral("bare"), QStringLiteral("p")},
                                           {QStringLiteral("tagged:latest"), QStringLiteral("p")}};
        // "bare:latest" satisfies "bare"; a bare "tagged" does not satisfy "tagged:latest".
        const QList<Models::Needed> gone = Models::missing(needed, {QStringLiteral("bare:latest"), QStringLiteral("tagged")});
        // Only "tagged:latest" is reported, and its purpose is carried through unchanged.
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone[0].name, QStringLiteral("tagged:latest"));
        QCOMPARE(gone[0].purpose, QStringLiteral("p"));
    }
};

KORVELA_TEST(InventoryTest)
#include "tst_inventory.moc"
