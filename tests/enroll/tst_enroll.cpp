/*
 * Tests the single-link parser Enroll::parse, the failure messages and the public key list it
 * verifies against. parse rows run against a fixed moment. outcome() folds each result into one
 * int, either accepted or the Failure value, so one column covers success and every failure. Links
 * come from a CodeMaker whose key init installs before each slot and cleanup removes; a second
 * maker supplies signatures no listed key accepts. segments() and join() take links apart so each
 * row can corrupt one piece, and the last rows show that the earlier check wins when a link has
 * several faults.
 */
#include "enroll/Enroll.h"
#include "support/CodeMaker.h"
#include "support/TestMain.h"

#include "BuildSettings.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <unordered_set>

using Enroll::Failure;

namespace {
// Marks a successful parse in the expected column, in place of a Failure value.
constexpr int accepted = -1;

// A fixed "now" so the expiry rows do not depend on the clock.
const QDateTime fixedNow = QDateTime(QDate(2030, 6, 1), QTime(12, 0, 0), Qt::UTC);

// Returns a changed copy: Undefined removes the key, while Null is stored as a real JSON null,
// which lets rows tell a missing key from a null one.
QJsonObject with(QJsonObject payload, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        payload.remove(key);
    else
        payload.insert(key, value);
    return payload;
}

// Formats fixedNow shifted by the given seconds, by default in UTC with a literal Z; moment(-300)
// is five minutes before the fixed moment.
QString moment(qint64 secondsFromNow, const QString& format = QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
{
    return fixedNow.addSecs(secondsFromNow).toString(format);
}

// Splits a link into its payload and signature segments.
QPair<QString, QString> segments(const QString& link)
{
    // Drops the prefix by its length without checking that it is present, so it is only meant for
    // links the maker produced.
    const QString body = link.mid(QStringLiteral("korvela://enroll/").size());
    const qsizetype dot = body.indexOf(QLatin1Char('.'));
    // Splits at the first dot; the payload segment itself contains none, so the rest is the
    // signature segment.
    return {body.left(dot), body.mid(dot + 1)};
}

QString join(const QString& payloadSegment, const QString& signatureSegment)
{
    return QStringLiteral("korvela://enroll/") + payloadSegment + QLatin1Char('.') + signatureSegment;
}

// Holding a Payload means success; any other result is read as the Failure it carries.
int outcome(const Enroll::Result& result)
{
    return std::holds_alternative<Enroll::Payload>(result) ? accepted : int(std::get<Failure>(result));
}
} // namespace

class EnrollTest : public QObject {
    Q_OBJECT
    CodeMaker maker;
    CodeMaker stranger;
    std::optional<KeyListOverride> keys;

private slots:
    // Per slot rather than per case, because builtInKeyWithoutOverride drops the override and the
    // following slots need it back.
    void init() { keys.emplace(QStringList{maker.publicKey()}); }
    void cleanup() { keys.reset(); }

    void messages_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("malformed") << int(Failure::malformed) << QStringLiteral("Неверный код");
        QTest::newRow("foreign") << int(Failure::foreign) << QStringLiteral("Код не от Korvela");
        QTest::newRow("tooNew") << int(Failure::tooNew) << QStringLiteral("Обновите приложение");
        QTest::newRow("expired") << int(Failure::expired) << QStringLiteral("Срок кода истёк — запросите новый");
        QTest::newRow("used") << int(Failure::used) << QStringLiteral("Код уже использован — запросите новый");
        QTest::newRow("offline") << int(Failure::offline) << QStringLiteral("Не удалось связаться с сервером, проверьте интернет");
    }
    void messages()
    {
        QFETCH(int, failure);
        QFETCH(QString, text);
        QCOMPARE(Enroll::message(Failure(failure)), text);
        QCOMPARE(Enroll::failureFromMessage(text), std::optional<Failure>(Failure(failure)));
        // Lookup is by the exact string: one trailing space already gives nullopt.
        QCOMPARE(Enroll::failureFromMessage(text + QLatin1Char(' ')), std::nullopt);
    }

    // Compiles only if Failure is hashable for both QHash and std::unordered_set; two equal keys
    // must land in one entry.
    void failuresAreHashable()
    {
        QHash<Failure, int> counts;
        std::unordered_set<Failure> seen;
        for (Failure f : {Failure::malformed, Failure::foreign, Failure::malformed}) {
            ++counts[f];
            seen.insert(f);
        }
        QCOMPARE(counts.value(Failure::malformed), 2);
        QCOMPARE(seen.size(), size_t(2));
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        const QJsonObject good = CodeMaker::payload();
        const QString link = maker.link(good);
        const auto [payloadSegment, signatureSegment] = segments(link);
        const QString body = payloadSegment + QLatin1Char('.') + signatureSegment;
        // Each row carries its name, the link text and the expected outcome.
        const auto row = [](const char* name, const QString& text, int expected) {
            QTest::newRow(name) << text << expected;
        };
        const int malformed = int(Failure::malformed), foreign = int(Failure::foreign),
                  tooNew = int(Failure::tooNew), expired = int(Failure::expired);

        // The text form.
        row("valid", link, accepted);
        // White space around the link, including U+2028 and U+00A0, is trimmed before parsing.
        row("white space around", QStringLiteral(" \t\r\n") + link + QStringLiteral("\n \u2028\u00a0"), accepted);
        // The signed body alone, without the prefix, is malformed.
        row("bare payload.signature", body, malformed);
        // One trailing slash and a doubled slash after the host are tolerated, but a third slash
        // before the host, a capitalised scheme or another host are malformed.
        row("slash at the end", link + QLatin1Char('/'), accepted);
        row("second slash after prefix", QStringLiteral("korvela://enroll//") + body, accepted);
        row("three slashes", QStringLiteral("korvela:///enroll/") + body, malformed);
        row("scheme in capitals", QStringLiteral("KORVELA://enroll/") + body, malformed);
        row("other scheme", QStringLiteral("https://enroll/") + body, malformed);
        row("other host", QStringLiteral("korvela://join/") + body, malformed);
        row("space inside", QStringLiteral("korvela://enroll/") + payloadSegment + QStringLiteral(" .") + signatureSegment, malformed);
        // Anything after the signature other than a single slash, such as a query, fragment or
        // third piece, makes the link malformed.
        row("query", link + QStringLiteral("?x=1"), malformed);
        row("fragment", link + QStringLiteral("#top"), malformed);
        row("third piece", link + QStringLiteral(".AAAA"), malformed);
        row("no dot", QStringLiteral("korvela://enroll/") + payloadSegment, malformed);
        row("empty", QString(), malformed);

        // Base64URL segments.
        row("padding kept", maker.link(good, true), accepted);
        // The true argument keeps '=' padding, which is accepted at the end. A segment whose
        // length leaves remainder 1 modulo 4 cannot decode to whole bytes, so it is malformed
        // though each character is valid.
        row("payload remainder 1", maker.link(payloadSegment + QLatin1Char('A')), malformed);
        // Unpadded, a 64-byte signature is 86 characters; three more make 89, remainder 1.
        row("signature remainder 1", link + QStringLiteral("AAA"), malformed);
        row("signature not Base64", join(payloadSegment, QLatin1Char('*') + signatureSegment.mid(1)), malformed);
        // '=' is only accepted at the end of a segment.
        row("padding in the middle", join(payloadSegment, QStringLiteral("AA==") + signatureSegment), malformed);
        QString changed = payloadSegment;
        // Flips the first character between 'e' and 'f', so the segment still decodes but no
        // longer matches its signature: foreign, not malformed.
        changed[0] = changed[0] == QLatin1Char('e') ? QLatin1Char('f') : QLatin1Char('e');
        row("payload byte changed", join(changed, signatureSegment), foreign);

        // Signatures and keys.
        row("other key", stranger.link(good), foreign);
        const QByteArray signature = maker.sign(payloadSegment.toUtf8());
        // Signatures one byte short or one byte long fail as foreign, the same as a wrong key.
        row("63-byte signature", join(payloadSegment, CodeMaker::base64Url(signature.left(63))), foreign);
        row("65-byte signature", join(payloadSegment, CodeMaker::base64Url(signature + '\0')), foreign);

        // Payload JSON.
        row("not JSON", maker.link(CodeMaker::base64Url("korvela")), malformed);
        row("JSON array", maker.link(CodeMaker::base64Url("[1]")), malformed);
        row("unknown keys ignored", maker.link(with(good, QStringLiteral("extra"), QJsonArray{1, 2})), accepted);
        // hostname and expires may be null; the link is then accepted as if they were absent.
        row("optional keys null", maker.link(with(with(good, QStringLiteral("hostname"), QJsonValue::Null), QStringLiteral("expires"), QJsonValue::Null)), accepted);
        // authkey is required, and missing or null are both malformed; present optional keys are
        // type-checked too, so a numeric hostname is malformed.
        row("authkey missing", maker.link(with(good, QStringLiteral("authkey"), QJsonValue::Undefined)), malformed);
        row("authkey null", maker.link(with(good, QStringLiteral("authkey"), QJsonValue::Null)), malformed);
        row("login_server a number", maker.link(with(good, QStringLiteral("login_server"), 5)), malformed);
        row("hostname a number", maker.link(with(good, QStringLiteral("hostname"), 5)), malformed);
        // v must be a JSON integer: missing, a string, a fraction or a value too large for 64 bits
        // is malformed, while any integer other than 1, including 0 and -1, is tooNew.
        row("v missing", maker.link(with(good, QStringLiteral("v"), QJsonValue::Undefined)), malformed);
        row("v 2", maker.link(with(good, QStringLiteral("v"), 2)), tooNew);
        row("v 0", maker.link(with(good, QStringLiteral("v"), 0)), tooNew);
        row("v -1", maker.link(with(good, QStringLiteral("v"), -1)), tooNew);
        row("v \"1\"", maker.link(with(good, QStringLiteral("v"), QStringLiteral("1"))), malformed);
        row("v 1.5", maker.link(with(good, QStringLiteral("v"), 1.5)), malformed);
        // Edits the compact JSON text so the signed payload carries the literal 1e30; the replace
        // depends on compact output writing exactly "v":1.
        row("v beyond 64 bits", maker.link(CodeMaker::base64Url(QJsonDocument(good).toJson(QJsonDocument::Compact).replace("\"v\":1", "\"v\":1e30"))), malformed);

        // login_server.
        const QString host = QString::fromLatin1(BuildSettings::coordinationHost);
        // Each row replaces only login_server in an otherwise valid payload.
        const auto server = [&](const QString& url) { return maker.link(with(good, QStringLiteral("login_server"), url)); };
        // login_server must use https and exactly the allowed host; a port and path are fine,
        // while plain http, another host or a missing host is foreign.
        row("http", server(QStringLiteral("http://") + host), foreign);
        row("https, port and path", server(QStringLiteral("https://") + host + QStringLiteral(":8443/path?q=1")), accepted);
        row("other host in login_server", server(QStringLiteral("https://evil.example")), foreign);
        // A longer name ending in the allowed host does not count, and the host comparison is
        // case-sensitive (next row).
        row("allowed host as a suffix", server(QStringLiteral("https://x.") + host), foreign);
        row("host in capitals", server(QStringLiteral("https://") + host.toUpper()), foreign);
        row("no host", server(QStringLiteral("https:///") + host), foreign);
        row("not a URL", server(QStringLiteral("https://") + host + QStringLiteral(":port")), foreign);
        row("no scheme", server(host), foreign);

        // expires (now is fixed).
        const auto expiring = [&](const QString& value) { return maker.link(with(good, QStringLiteral("expires"), value)); };
        // Expiry allows 300 seconds of grace: expired 299 s ago passes, 300 s ago is expired, and
        // 299.5 s passes, so fractions of a second count.
        row("expires ahead", expiring(moment(3600)), accepted);
        row("expired 299 s ago", expiring(moment(-299)), accepted);
        row("expired 300 s ago", expiring(moment(-300)), expired);
        row("expired with fraction", expiring(moment(-301, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))), expired);
        row("fraction 299.5 s ago", expiring(fixedNow.addMSecs(-299500).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))), accepted);
        // A time written with a +03:00 offset is converted: 400 s in the past is still expired.
        row("expired, offset zone", expiring(fixedNow.addSecs(-400).toOffsetFromUtc(3 * 3600).toString(Qt::ISODate)), expired);
        // Lower-case t and z separators are read the same as upper-case ones.
        row("expired, lower-case t and z", expiring(moment(-400).toLower()), expired);
        // The rows from here on carry values that are not in the full zoned form with seconds: a
        // bare date, no zone, no seconds, an impossible day or words. All are accepted, even when
        // they lie in the past.
        row("bare date", expiring(QStringLiteral("2001-01-01")), accepted);
        row("no zone", expiring(moment(-3600, QStringLiteral("yyyy-MM-ddTHH:mm:ss"))), accepted);
        row("no seconds", expiring(moment(-3600, QStringLiteral("yyyy-MM-ddTHH:mmZ"))), accepted);
        row("day out of range", expiring(QStringLiteral("2001-02-29T00:00:00Z")), accepted);
        row("unreadable", expiring(QStringLiteral("yesterday")), accepted);

        // authkey prefix.
        row("authkey prefix wrong", maker.link(with(good, QStringLiteral("authkey"), QStringLiteral("tskey-0123"))), malformed);

        // Several faults: the earlier step decides.
        QJsonObject expiredBadKey = with(with(good, QStringLiteral("expires"), moment(-3600)), QStringLiteral("authkey"), QStringLiteral("x"));
        // authkey must start with the build's preauth prefix, or the link is malformed. The rows
        // from here on pin the order of checks: expiry before that prefix, version before
        // login_server, signature before JSON, login_server before prefix.
        row("expired and wrong prefix", maker.link(expiredBadKey), expired);
        row("v 2 and foreign server", maker.link(with(with(good, QStringLiteral("v"), 2), QStringLiteral("login_server"), QStringLiteral("https://evil.example"))), tooNew);
        // The stranger signs text that is not valid JSON; the signature check fails first, so the
        // result is foreign.
        row("other key and bad JSON", stranger.link(CodeMaker::base64Url("{")), foreign);
        row("foreign server and wrong prefix", maker.link(with(with(good, QStringLiteral("login_server"), QStringLiteral("http://") + host), QStringLiteral("authkey"), QStringLiteral("x"))), foreign);
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        // The explicit moment keeps the expiry rows independent of the clock.
        QCOMPARE(outcome(Enroll::parse(text, fixedNow)), expected);
    }

    void payloadFields()
    {
        // Starts from the default payload and adds every optional field, to check that each
        // reaches Payload unchanged.
        QJsonObject full = CodeMaker::payload();
        full.insert(QStringLiteral("client"), QStringLiteral("ops"));
        full.insert(QStringLiteral("device"), QStringLiteral("server"));
        full.insert(QStringLiteral("hostname"), QStringLiteral("office-mac"));
        full.insert(QStringLiteral("expires"), QStringLiteral("2099-01-01T00:00:00Z"));
        // No moment is passed, so the clock is used; the far-future expiry keeps this independent
        // of it.
        const Enroll::Result result = Enroll::parse(maker.link(full));
        QVERIFY(std::holds_alternative<Enroll::Payload>(result));
        const Enroll::Payload payload = std::get<Enroll::Payload>(result);
        QCOMPARE(payload.v, 1);
        QCOMPARE(payload.loginServer, full.value(QStringLiteral("login_server")).toString());
        QCOMPARE(payload.authkey, full.value(QStringLiteral("authkey")).toString());
        QCOMPARE(payload.client, std::optional<QString>(QStringLiteral("ops")));
        QCOMPARE(payload.device, std::optional<QString>(QStringLiteral("server")));
        QCOMPARE(payload.hostname, std::optional<QString>(QStringLiteral("office-mac")));
        QCOMPARE(payload.expires, std::optional<QString>(QStringLiteral("2099-01-01T00:00:00Z")));
    }

    // Without a fixed moment the expiry test reads the clock.
    void expiryReadsTheClock()
    {
        // Expiry is stamped from the current UTC clock, in ISO form, when the link is built.
        const auto expiring = [&](qint64 seconds) {
            return maker.link(with(CodeMaker::payload(), QStringLiteral("expires"),
                                   QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate)));
        };
        // An hour in the past by the real clock is expired.
        QCOMPARE(outcome(Enroll::parse(expiring(-3600))), int(Failure::expired));
        // 200 seconds is inside the 300-second grace, so it passes.
        QCOMPARE(outcome(Enroll::parse(expiring(-200))), accepted);
    }

    void keyList_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("expected");
        const QString right = maker.publicKey();
        // An empty override rejects every link as foreign rather than falling back to the built-in
        // key.
        QTest::newRow("empty override") << QStringList() << int(Failure::foreign);
        // Entries that do not decode, lack padding or have the wrong length are skipped, not
        // fatal, as long as a later entry verifies the link.
        QTest::newRow("not Base64, then the key") << QStringList{QStringLiteral("not*base64"), right} << accepted;
        QTest::newRow("unpadded, then the key") << QStringList{right.chopped(1), right} << accepted;
        // A well-formed Base64 value of 31 bytes is still not accepted as a key.
        QTest::newRow("31 bytes, then the key") << QStringList{QString::fromLatin1(QByteArray(31, 'k').toBase64()), right} << accepted;
        QTest::newRow("other key, then the key") << QStringList{stranger.publicKey(), right} << accepted;
        QTest::newRow("other key only") << QStringList{stranger.publicKey()} << int(Failure::foreign);
    }
    void keyList()
    {
        QFETCH(QStringList, keys);
        QFETCH(int, expected);
        // Takes effect over init's override for as long as it lives; the "other key only" row
        // shows maker's key is then no longer trusted.
        KeyListOverride override(keys);
        QCOMPARE(outcome(Enroll::parse(maker.link(CodeMaker::payload()))), expected);
    }

    void builtInKeyWithoutOverride()
    {
        // Drops init's override so publicKeysOverride is empty and publicKeys falls back to the
        // build setting.
        keys.reset();
        QVERIFY(!Enroll::publicKeysOverride);
        QCOMPARE(Enroll::publicKeys(), QStringList{QString::fromLatin1(BuildSettings::enrollPublicKey)});
        // 44 is the padded Base64 length of 32 bytes: ceil(32 / 3) * 4.
        QCOMPARE(Enroll::publicKeys().first().size(), 44);
        // maker's signature is expected not to verify with the built-in key.
        QCOMPARE(outcome(Enroll::parse(maker.link(CodeMaker::payload()))), int(Failure::foreign));
    }
};

KORVELA_TEST(EnrollTest)
#include "tst_enroll.moc"
