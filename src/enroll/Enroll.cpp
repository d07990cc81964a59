#include "enroll/Enroll.h"

#include "BuildSettings.h"
#include "platform/Crypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>


#include <cmath>

namespace Enroll {

std::optional<QStringList> publicKeysOverride;

namespace {

const QString linkStart = QStringLiteral("korvela://enroll");
const QString linkPrefix = QStringLiteral("korvela://enroll/");

struct Message {
    Failure failure;
    const char16_t* text;
};
constexpr Message messages[] = {
    {Failure::malformed, u"Неверный код"},
    {Failure::foreign, u"Код не от Korvela"},
    {Failure::tooNew, u"Обновите приложение"},
    {Failure::expired, u"Срок кода истёк — запросите новый"},
    {Failure::used, u"Код уже использован — запросите новый"},
    {Failure::offline, u"Не удалось связаться с сервером, проверьте интернет"},
};

// ---- RFC 3986 ----------------------------------------------------------------------
// Only what the checks need: the scheme, whether there is an authority, its host and the
// path. Text that is not a URI reference with a scheme gives none.

bool isAlpha(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isHex(char16_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char16_t c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char16_t c)
{
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a valid %XX.
bool onlyUriChars(QStringView s, QStringView extra)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1].unicode()) || !isHex(s[i + 2].unicode()))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && !extra.contains(QChar(c))) {
            return false;
        }
    }
    return true;
}

struct Uri {
    QStringView scheme;
    bool hasAuthority = false;
    QStringView host;
    QStringView path;
};

std::optional<Uri> parseUri(QStringView s)
{
    Uri uri;
    const qsizetype colon = s.indexOf(u':');
    if (colon <= 0 || !isAlpha(s[0].unicode()))
        return std::nullopt;
    for (qsizetype i = 1; i < colon; ++i) {
        const char16_t c = s[i].unicode();
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    uri.scheme = s.first(colon);
    QStringView rest = s.sliced(colon + 1);

    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        if (!onlyUriChars(rest.sliced(hash + 1), u":@/?"))
            return std::nullopt;
        rest = rest.first(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        if (!onlyUriChars(rest.sliced(question + 1), u":@/?"))
            return std::nullopt;
        rest = rest.first(question);
    }

    if (rest.startsWith(u"//")) {
        uri.hasAuthority = true;
        rest = rest.sliced(2);
        qsizetype end = rest.indexOf(u'/');
        if (end < 0)
            end = rest.size();
        QStringView authority = rest.first(end);
        rest = rest.sliced(end);
        const qsizetype at = authority.indexOf(u'@');
        if (at >= 0) {
            if (!onlyUriChars(authority.first(at), u":"))
                return std::nullopt;
            authority = authority.sliced(at + 1);
        }
        QStringView host = authority;
        if (authority.startsWith(u'[')) {
            const qsizetype close = authority.indexOf(u']');
            if (close < 2 || !onlyUriChars(authority.sliced(1, close - 1), u":"))
                return std::nullopt;
            host = authority.first(close + 1);
            authority = authority.sliced(close + 1);
            if (!authority.isEmpty() && !authority.startsWith(u':'))
                return std::nullopt;
        } else {
            const qsizetype portColon = authority.indexOf(u':');
            if (portColon >= 0) {
                host = authority.first(portColon);
                authority = authority.sliced(portColon);
            } else {
                authority = {};
            }
            if (!onlyUriChars(host, u""))
                return std::nullopt;
        }
        if (!authority.isEmpty()) {  // ":" then the port digits
            for (const QChar c : authority.sliced(1)) {
                if (!isDigit(c.unicode()))
                    return std::nullopt;
            }
        }
        uri.host = host;
    }
    if (!onlyUriChars(rest, u":@/"))
        return std::nullopt;
    uri.path = rest;
    return uri;
}

// ---- RFC 3339 ----------------------------------------------------------------------

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
qint64 daysFromCivil(int year, int month, int day)
{
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return qint64(era) * 146097 + dayOfEra - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)" as milliseconds since 1970; the fraction only
// when `withFraction`. None for anything else (bare dates, no zone, out-of-range fields).
std::optional<qint64> readInternetDateTime(QStringView s, bool withFraction)
{
    qsizetype pos = 0;
    auto number = [&](int digits, int& value) {
        if (pos + digits > s.size())
            return false;
        value = 0;
        for (int i = 0; i < digits; ++i) {
            const char16_t c = s[pos + i].unicode();
            if (!isDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        pos += digits;
        return true;
    };
    auto literal = [&](char16_t c) {
        if (pos >= s.size() || s[pos].unicode() != c)
            return false;
        ++pos;
        return true;
    };
    auto oneOf = [&](char16_t upper, char16_t lower) {
        if (pos < s.size() && (s[pos].unicode() == upper || s[pos].unicode() == lower)) {
            ++pos;
            return true;
        }
        return false;
    };
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day)
        || !oneOf('T', 't') || !number(2, hour) || !literal(':') || !number(2, minute)
        || !literal(':') || !number(2, second))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1
        || day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0)
        || hour > 23 || minute > 59 || second > 60)  // 60: a leap second
        return std::nullopt;
    int millis = 0;
    if (withFraction) {
        if (!literal('.'))
            return std::nullopt;
        int digits = 0;
        while (pos < s.size() && isDigit(s[pos].unicode())) {
            if (digits < 3)
                millis = millis * 10 + (s[pos].unicode() - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        for (int i = digits; i < 3; ++i)
            millis *= 10;
    }
    int offsetMinutes = 0;
    if (!oneOf('Z', 'z')) {
        if (pos >= s.size() || (s[pos] != u'+' && s[pos] != u'-'))
            return std::nullopt;
        const int sign = s[pos] == u'-' ? -1 : 1;
        ++pos;
        int offsetHours, offsetMins;
        if (!number(2, offsetHours) || !literal(':') || !number(2, offsetMins) || offsetHours > 23
            || offsetMins > 59)
            return std::nullopt;
        offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    }
    if (pos != s.size())
        return std::nullopt;
    const qint64 seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second
        - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

// ---- payload JSON ------------------------------------------------------------------

std::optional<qint64> integerValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong)
        return variant.toLongLong();
    const double d = value.toDouble();
    // Whole numbers written with a fraction or exponent ("1.0", "1e0") are integers too.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(d);
}

// A required string: present, not null, a string.
bool readString(const QJsonObject& object, QLatin1StringView key, QString& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// An optional string: absent or null gives none; any other non-string is an error.
bool readOptionalString(const QJsonObject& object, QLatin1StringView key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

std::optional<Payload> decodePayload(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Payload payload;
    const std::optional<qint64> v = integerValue(object.value(QLatin1StringView("v")));
    if (!v)
        return std::nullopt;
    payload.v = *v;
    if (!readString(object, QLatin1StringView("login_server"), payload.loginServer)
        || !readString(object, QLatin1StringView("authkey"), payload.authkey)
        || !readOptionalString(object, QLatin1StringView("client"), payload.client)
        || !readOptionalString(object, QLatin1StringView("device"), payload.device)
        || !readOptionalString(object, QLatin1StringView("hostname"), payload.hostname)
        || !readOptionalString(object, QLatin1StringView("expires"), payload.expires))
        return std::nullopt;
    return payload;
}

bool allowedLoginServer(const QString& loginServer)
{
    const std::optional<Uri> uri = parseUri(loginServer);
    if (!uri || uri->scheme != u"https" || !uri->hasAuthority || uri->host.isEmpty())
        return false;
    const QStringList hosts = allowedHosts();
    for (const QString& host : hosts) {
        if (uri->host == host)
            return true;
    }
    return false;
}

bool isExpired(const QString& expires, const QDateTime& now)
{
    std::optional<qint64> moment = readInternetDateTime(expires, false);
    if (!moment)
        moment = readInternetDateTime(expires, true);
    if (!moment)
        return false;  // unreadable: no expiry test
    // Still accepted for the 300 seconds that follow the expiry moment.
    return *moment - now.toMSecsSinceEpoch() <= -300 * 1000;
}

} // namespace

QString message(Failure failure)
{
    for (const Message& m : messages) {
        if (m.failure == failure)
            return QString::fromUtf16(m.text);
    }
    return {};
}

std::optional<Failure> failureFromMessage(const QString& text)
{
    for (const Message& m : messages) {
        if (text == QStringView(m.text))
            return m.failure;
    }
    return std::nullopt;
}

QStringList publicKeys()
{
    return {QString::fromLatin1(BuildSettings::enrollPublicKey)};
}

QStringList allowedHosts()
{
    return {QString::fromLatin1(BuildSettings::coordinationHost)};
}

QString keyPrefix()
{
    return QString::fromLatin1(BuildSettings::preauthKeyPrefix);
}

Result parse(const QString& text)
{
    return parse(text, QDateTime::currentDateTimeUtc());
}

Result parse(const QString& text, const QDateTime& now)
{
    const QString trimmed = text.trimmed();

    const std::optional<Uri> uri = parseUri(trimmed);
    if (!uri || uri->scheme != u"korvela")
        return Failure::malformed;
    if (uri->host != u"enroll" && !uri->path.contains(u"enroll"))
        return Failure::malformed;

    QString rest = trimmed;
    rest.remove(linkPrefix);
    rest.remove(linkStart);
    qsizetype begin = 0;
    qsizetype end = rest.size();
    while (begin < end && rest[begin] == u'/')
        ++begin;
    while (end > begin && rest[end - 1] == u'/')
        --end;
    const QStringView body = QStringView(rest).sliced(begin, end - begin);

    const qsizetype dot = body.indexOf(u'.');
    if (dot < 0 || body.indexOf(u'.', dot + 1) >= 0)
        return Failure::malformed;
    const QStringView payloadSegment = body.first(dot);
    const QStringView signatureSegment = body.sliced(dot + 1);

    const std::optional<QByteArray> json = Crypto::decodeBase64(payloadSegment, true);
    if (!json)
        return Failure::malformed;
    const std::optional<QByteArray> signature = Crypto::decodeBase64(signatureSegment, true);
    if (!signature)
        return Failure::malformed;

    // The signed message is the payload segment's own text, not the JSON it encodes.
    const QStringList keys = publicKeysOverride ? *publicKeysOverride : publicKeys();
    if (!Crypto::verifyEd25519(*signature, payloadSegment.toUtf8(), keys))
        return Failure::foreign;

    const std::optional<Payload> payload = decodePayload(*json);
    if (!payload)
        return Failure::malformed;
    if (payload->v != 1)
        return Failure::tooNew;
    if (!allowedLoginServer(payload->loginServer))
        return Failure::foreign;
    if (payload->expires && isExpired(*payload->expires, now))
        return Failure::expired;
    if (!payload->authkey.startsWith(keyPrefix()))
        return Failure::malformed;
    return *payload;
}

// ---- code files --------------------------------------------------------------------

QString Parsed::role() const
{
    return payload.device.value_or(QString());
}

QString Parsed::title() const
{
    if (payload.hostname)
        return *payload.hostname;
    if (payload.device)
        return *payload.device;
    return QStringLiteral("без имени");
}

std::optional<Parsed> Bundle::preferred(const QString& role) const
{
    if (codes.isEmpty())
        return std::nullopt;
    for (const Parsed& parsed : codes) {
        if (parsed.role() == role)
            return parsed;
    }
    return codes.first();
}

namespace {
bool isLineBreak(char16_t c)
{
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}
} // namespace

Bundle parseBundle(const QString& text)
{
    return parseBundle(text, QDateTime::currentDateTimeUtc());
}

Bundle parseBundle(const QString& text, const QDateTime& now)
{
    Bundle bundle;
    QSet<QString> seen;
    const QStringView all(text);
    qsizetype lineStart = 0;
    while (lineStart < all.size()) {
        // A line ends at any line break; CR LF is one break, and empty lines fall away
        // because a line without the link start is skipped anyway.
        qsizetype lineEnd = lineStart;
        while (lineEnd < all.size() && !isLineBreak(all[lineEnd].unicode()))
            ++lineEnd;
        const QStringView line = all.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        const qsizetype start = line.indexOf(linkStart);
        if (start < 0)
            continue;
        qsizetype stop = start + linkStart.size();
        while (stop < line.size() && !line[stop].isSpace())
            ++stop;
        const QString code = line.sliced(start, stop - start).toString();
        if (seen.contains(code))
            continue;
        seen.insert(code);

        Result result = parse(code, now);
        if (Payload* payload = std::get_if<Payload>(&result))
            bundle.codes.append(Parsed{code, std::move(*payload)});
        else
            bundle.rejected.append(std::get<Failure>(result));
    }
    return bundle;
}

} // namespace Enroll
