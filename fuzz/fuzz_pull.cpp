// The model download's stream reader (PullDelegate) on any bytes, cut into pieces every
// way the network may cut them: whole, one byte at a time, and in pieces of sizes the
// input chooses. Whatever the cuts, the same progress texts and the same one outcome
// come out, nothing comes after the outcome, and no more than one line is held.
//
// Input: the first byte picks the answer's status, the second seeds the piece sizes, the
// rest is the stream.
#include "models/PullDelegate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
struct Events {
    QStringList texts;  // progress texts, then "= outcome" (or "= success")
    int outcomes = 0;
    bool afterOutcome = false;
};

void require(bool condition)
{
    if (!condition)
        std::abort();
}

int statusFor(uint8_t selector)
{
    static const int statuses[] = {200, 200, 200, 200, 206, 400, 404, 500};
    return statuses[selector % (sizeof statuses / sizeof statuses[0])];
}

// Feeds `stream` cut by `next` (the size of each next piece) and notes what comes out.
template <typename Cut>
Events feed(int status, QByteArrayView stream, Cut next)
{
    Events events;
    PullDelegate reader(
        QStringLiteral("model:tag"),
        [&events](const QString& text) {
            if (events.outcomes > 0)
                events.afterOutcome = true;
            events.texts << text;
        },
        [&events](const std::optional<QString>& error) {
            ++events.outcomes;
            events.texts << QStringLiteral("= ") + error.value_or(QStringLiteral("success"));
        });
    reader.answered(status);
    qsizetype at = 0;
    while (at < stream.size()) {
        const qsizetype size = std::min(next(), stream.size() - at);
        reader.receive(stream.sliced(at, size));
        at += size;
        require(reader.buffered() <= PullDelegate::maxLine);
    }
    reader.complete(std::nullopt);
    require(reader.finished());
    return events;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int status = statusFor(data[0]);
    uint32_t seed = data[1] * 2654435761u + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const Events whole = feed(status, stream, [&] { return stream.size() > 0 ? stream.size() : 1; });
    require(whole.outcomes == 1);
    require(!whole.afterOutcome);

    const Events bytes = feed(status, stream, [] { return qsizetype(1); });
    require(bytes.outcomes == 1 && !bytes.afterOutcome);
    require(bytes.texts == whole.texts);

    const Events pieces = feed(status, stream, [&] {
        seed = seed * 1103515245u + 12345u;
        return qsizetype(1 + (seed >> 16) % 97);
    });
    require(pieces.outcomes == 1 && !pieces.afterOutcome);
    require(pieces.texts == whole.texts);
    return 0;
}
