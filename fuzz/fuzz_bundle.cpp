// Enroll::parseBundle on any text: every accepted code is a cut "korvela://enroll…" text
// without white space, codes are distinct, and parsing the accepted codes again, one per
// line, gives the same codes.
#include "FuzzCodes.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::installKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const Enroll::Bundle bundle = Enroll::parseBundle(text, Fuzz::now());

    Fuzz::require(bundle.codes.size() + bundle.rejected.size() <= text.count(QLatin1String("korvela://enroll")));
    QSet<QString> seen;
    QStringList lines;
    for (const Enroll::Parsed& parsed : bundle.codes) {
        Fuzz::require(parsed.code.startsWith(QLatin1String("korvela://enroll")));
        for (const QChar c : parsed.code)
            Fuzz::require(!c.isSpace());
        Fuzz::require(!seen.contains(parsed.code));
        seen.insert(parsed.code);
        lines.append(parsed.code);
    }
    const std::optional<Enroll::Parsed> preferred = bundle.preferred(QStringLiteral("server"));
    Fuzz::require(preferred.has_value() == !bundle.codes.isEmpty());
    if (preferred)
        Fuzz::require(seen.contains(preferred->code));

    const Enroll::Bundle again = Enroll::parseBundle(lines.join(QLatin1Char('\n')), Fuzz::now());
    Fuzz::require(again.codes == bundle.codes && again.rejected.isEmpty());
    return 0;
}
