#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <variant>

// Signed enrollment codes "korvela://enroll/{payload}.{signature}" and code files that
// hold many of them. Everything here is a pure function of its input, the clock and the
// key list; nothing is shown, logged or thrown.
namespace Enroll {

// The signed content of a code, fields in payload order.
struct Payload {
    qint64 v = 0;
    QString loginServer;                 // "login_server"
    QString authkey;
    std::optional<QString> client;
    std::optional<QString> device;
    std::optional<QString> hostname;
    std::optional<QString> expires;      // RFC 3339 text as the issuer wrote it

    bool operator==(const Payload&) const = default;
};

// Why a code was refused; the message is the raw value in both directions.
enum class Failure { malformed, foreign, tooNew, expired, used, offline };

QString message(Failure failure);
// The case whose message is exactly `text`, or none.
std::optional<Failure> failureFromMessage(const QString& text);
// Keys of QHash/QSet; std::hash works as for every enumeration.
inline size_t qHash(Failure failure, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(failure), seed);
}

using Result = std::variant<Payload, Failure>;

// One code text (typed, pasted, a line of a file or a link) to a verified payload or the
// reason it is refused. The clock is read once, for the expiry test.
Result parse(const QString& text);
// The same with the current moment given.
Result parse(const QString& text, const QDateTime& now);

// Base64 (44 characters) of the raw Ed25519 public key of the code issuer.
QStringList publicKeys();
// When set, used instead of publicKeys(), even when empty. The application never sets it.
extern std::optional<QStringList> publicKeysOverride;
// Host names accepted in "login_server".
QStringList allowedHosts();
// The text every pre-authentication key of the coordination server begins with.
QString keyPrefix();

// One accepted code of a code file.
struct Parsed {
    QString code;      // exactly as cut from its line; its identity in the key ring
    Payload payload;

    QString role() const;   // the payload's device, or ""
    QString title() const;  // hostname, else device, else "без имени"

    bool operator==(const Parsed&) const = default;
};

struct Bundle {
    QList<Parsed> codes;       // line order
    QList<Failure> rejected;   // one per refused code, line order

    // The first code with exactly this role, else the first code, else none.
    std::optional<Parsed> preferred(const QString& role) const;
};

// The whole text of a code file: one code link per line, other text ignored.
Bundle parseBundle(const QString& text);
Bundle parseBundle(const QString& text, const QDateTime& now);

} // namespace Enroll
