/*
 * Tests Enroll::parseBundle, which scans free text for enrollment links and sorts what it finds
 * into accepted codes and a list of failures. Links are built by a CodeMaker whose public key is
 * installed through KeyListOverride in initTestCase. One more link is signed by a second maker
 * that no listed key accepts. The cases check which characters end a link, that repeats count
 * once, that failures keep line order, how role() and title() follow the payload's device and
 * hostname, and how preferred() picks a code.
 */
#include "enroll/Enroll.h"
#include "support/CodeMaker.h"
#include "support/TestMain.h"

#include <QTest>

using Enroll::Failure;

namespace {
// A nullopt leaves the key out of the JSON entirely instead of writing an empty or null value,
// which is what the role and title rows depend on.
QJsonObject payloadFor(const std::optional<QString>& hostname, const std::optional<QString>& device)
{
    QJsonObject payload = CodeMaker::payload();
    if (hostname)
        payload.insert(QStringLiteral("hostname"), *hostname);
    if (device)
        payload.insert(QStringLiteral("device"), *device);
    return payload;
}

// Reduces a bundle to the link text of each accepted code, in bundle order, so results compare
// directly with the strings built in initTestCase.
QStringList codesOf(const Enroll::Bundle& bundle)
{
    QStringList codes;
    for (const Enroll::Parsed& parsed : bundle.codes)
        codes.append(parsed.code);
    return codes;
}
} // namespace

class BundleTest : public QObject {
    Q_OBJECT
    CodeMaker maker;
    // Held in an optional so it can be created after maker exists and dropped in cleanupTestCase;
    // while it is set, only maker's key verifies links.
    std::optional<KeyListOverride> keys;
    // refused is well-formed but signed with a key outside the override, so every test expects it
    // among the failures as foreign.
    QString server1, server2, phone, refused;

private slots:
    void initTestCase()
    {
        // Must come before any parseBundle call; the override lives for the whole test case,
        // unlike EnrollTest, which installs it per slot.
        keys.emplace(QStringList{maker.publicKey()});
        server1 = maker.link(payloadFor(QStringLiteral("office"), QStringLiteral("server")));
        server2 = maker.link(payloadFor(QStringLiteral("home"), QStringLiteral("server")));
        phone = maker.link(payloadFor(std::nullopt, QStringLiteral("iphone")));
        // Only the stranger's link is kept; its key never enters the override, which is what makes
        // refused foreign.
        CodeMaker stranger;
        refused = stranger.link(CodeMaker::payload());
    }
    void cleanupTestCase() { keys.reset(); }

    void nothingToFind_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        // Breaks alone, including U+2028, must yield neither codes nor failures.
        QTest::newRow("only breaks") << QStringLiteral("\n\r\n\u2028\n");
        // The last line has the right scheme but another host; it is expected to be ignored, not
        // reported as malformed, so it is not treated as a link at all.
        QTest::newRow("no link") << QStringLiteral("server: http://office\ntoken: abc\nkorvela://join/x.y");
        // Scheme recognition is case-sensitive: the capitalised form is not even a candidate.
        QTest::newRow("link start in capitals") << QStringLiteral("KORVELA://enroll/a.b");
    }
    void nothingToFind()
    {
        QFETCH(QString, text);
        const Enroll::Bundle bundle = Enroll::parseBundle(text);
        QVERIFY(bundle.codes.isEmpty());
        QVERIFY(bundle.rejected.isEmpty());
        // With no codes at all, preferred gives nullopt rather than any fallback.
        QCOMPARE(bundle.preferred(QStringLiteral("server")), std::nullopt);
    }

    void lineBreaks_data()
    {
        QTest::addColumn<QString>("separator");
        QTest::newRow("LF") << QStringLiteral("\n");
        QTest::newRow("CR LF") << QStringLiteral("\r\n");
        QTest::newRow("CR") << QStringLiteral("\r");
        QTest::newRow("VT") << QStringLiteral("\v");
        QTest::newRow("FF") << QStringLiteral("\f");
        QTest::newRow("NEL") << QStringLiteral("\u0085");
        QTest::newRow("LINE SEPARATOR") << QStringLiteral("\u2028");
        QTest::newRow("PARAGRAPH SEPARATOR") << QStringLiteral("\u2029");
        // Several breaks with empty lines between them; the empty lines must add no failures.
        QTest::newRow("blank lines between") << QStringLiteral("\r\n\r\n\n");
    }
    void lineBreaks()
    {
        QFETCH(QString, separator);
        // Order is accepted, foreign, accepted, each followed by the separator, including a
        // trailing one that must not add an empty candidate.
        const Enroll::Bundle bundle = Enroll::parseBundle(server1 + separator + refused + separator + phone + separator);
        QCOMPARE(codesOf(bundle), (QStringList{server1, phone}));
        // Accepted codes keep input order with the foreign link skipped; it appears only in
        // rejected.
        QCOMPARE(bundle.rejected, QList<Failure>{Failure::foreign});
    }

    void cutFromItsLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("code");
        // A label before the link and a remark after a space; the cut yields exactly server1, so
        // the link ends at the first white space.
        QTest::newRow("label and remark") << QStringLiteral("Сервер: ") + server1 + QStringLiteral(" (основной)") << server1;
        QTest::newRow("tab after") << server1 + QStringLiteral("\tx") << server1;
        // U+00A0 also ends the link, so the cut is not limited to ASCII white space.
        QTest::newRow("no-break space after") << server1 + QStringLiteral("\u00a0x") << server1;
        // Two valid links on one line, split by a space, still give only server1: the text after
        // the first cut is not searched for further links.
        QTest::newRow("two links, space") << server1 + QLatin1Char(' ') + phone << server1;
        // The device-file form: the lines after the link are not links and add no failure either.
        QTest::newRow("device file") << server1 + QStringLiteral("\nserver: http://office\ntoken: abc") << server1;
    }
    void cutFromItsLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, code);
        const Enroll::Bundle bundle = Enroll::parseBundle(line);
        QCOMPARE(codesOf(bundle), QStringList{code});
        QVERIFY(bundle.rejected.isEmpty());
    }

    // A comma does not end a link, so the joined text is one candidate that fails as malformed and
    // neither link is accepted.
    void twoLinksJoinedByComma()
    {
        const Enroll::Bundle bundle = Enroll::parseBundle(server1 + QLatin1Char(',') + phone);
        QVERIFY(bundle.codes.isEmpty());
        QCOMPARE(bundle.rejected, QList<Failure>{Failure::malformed});
    }

    // server1 appears bare, after a label and before a remark, and refused appears three times;
    // each is expected exactly once in the result.
    void repeatsCountOnce()
    {
        const QString text = server1 + '\n' + refused + '\n' + QStringLiteral("again: ") + server1 + '\n' + refused
            + QStringLiteral("\r\n") + server1 + ' ' + QStringLiteral("remark\n") + refused;
        const Enroll::Bundle bundle = Enroll::parseBundle(text);
        QCOMPARE(codesOf(bundle), QStringList{server1});
        QCOMPARE(bundle.rejected, QList<Failure>{Failure::foreign});
    }

    // A malformed line, a valid line, then a foreign one: rejected must list malformed before
    // foreign, in line order.
    void rejectedInLineOrder()
    {
        const QString text = QStringLiteral("korvela://enroll/xx\n") + phone + '\n' + refused;
        const Enroll::Bundle bundle = Enroll::parseBundle(text);
        QCOMPARE(bundle.rejected, (QList<Failure>{Failure::malformed, Failure::foreign}));
        QCOMPARE(bundle.codes.size(), 1);
        QCOMPARE(bundle.codes.first().payload.device, std::optional<QString>(QStringLiteral("iphone")));
    }

    void roleAndTitle_data()
    {
        QTest::addColumn<std::optional<QString>>("hostname");
        QTest::addColumn<std::optional<QString>>("device");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("title");
        const std::optional<QString> none;
        // Neither field: role is empty and title falls back to a fixed placeholder.
        QTest::newRow("neither") << none << none << QString() << QStringLiteral("без имени");
        // With only a device, both role and title take the device value.
        QTest::newRow("device only") << none << std::optional<QString>(QStringLiteral("iphone"))
                                     << QStringLiteral("iphone") << QStringLiteral("iphone");
        // With both, role follows device and title follows hostname.
        QTest::newRow("both") << std::optional<QString>(QStringLiteral("office")) << std::optional<QString>(QStringLiteral("server"))
                              << QStringLiteral("server") << QStringLiteral("office");
        // A present but empty hostname gives an empty title, not the placeholder or the device
        // name, so the fallback depends on presence rather than content.
        QTest::newRow("empty hostname") << std::optional<QString>(QString()) << std::optional<QString>(QStringLiteral("mac"))
                                        << QStringLiteral("mac") << QString();
    }
    void roleAndTitle()
    {
        QFETCH(std::optional<QString>, hostname);
        QFETCH(std::optional<QString>, device);
        QFETCH(QString, role);
        QFETCH(QString, title);
        const Enroll::Bundle bundle = Enroll::parseBundle(maker.link(payloadFor(hostname, device)));
        QCOMPARE(bundle.codes.size(), 1);
        QCOMPARE(bundle.codes.first().role(), role);
        QCOMPARE(bundle.codes.first().title(), title);
    }

    // The bundle order is phone, server1, mac, server2; preferred returns the first code with an
    // exactly matching role, otherwise the first code in the bundle.
    void preferred()
    {
        const QString mac = maker.link(payloadFor(QStringLiteral("mac"), QStringLiteral("mac")));
        const Enroll::Bundle mixed = Enroll::parseBundle(phone + '\n' + server1 + '\n' + mac + '\n' + server2);
        // Two server codes exist; server1 wins because it comes first.
        QCOMPARE(mixed.preferred(QStringLiteral("server"))->code, server1);
        QCOMPARE(mixed.preferred(QStringLiteral("mac"))->code, mac);
        // Role matching is case-sensitive: nothing matches "Server", so the first code, phone, is
        // returned.
        QCOMPARE(mixed.preferred(QStringLiteral("Server"))->code, phone);
        const Enroll::Bundle noServer = Enroll::parseBundle(mac + '\n' + phone);
        // No server here either, so the first code, mac, is returned.
        QCOMPARE(noServer.preferred(QStringLiteral("server"))->code, mac);
    }
};

KORVELA_TEST(BundleTest)
#include "tst_bundle.moc"
