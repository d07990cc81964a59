// The key-ring file decoder on any bytes: what decodes encodes to a file that decodes to
// the same key ring, with or without the "\/" escapes, and encoding is stable.
#include "enroll/Keyring.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<Keyring> keyring = Keyring::decode(bytes);
    if (!keyring)
        return 0;
    const QByteArray encoded = keyring->encode();
    const std::optional<Keyring> again = Keyring::decode(encoded);
    if (!again || again->encode() != encoded)
        std::abort();
    QByteArray plain = encoded;
    plain.replace("\\/", "/");
    const std::optional<Keyring> unescaped = Keyring::decode(plain);
    if (!unescaped || *unescaped != *again)
        std::abort();
    // Only the milliseconds of "issued" may be rounded; everything else survives as is.
    if (again->slotList.size() != keyring->slotList.size())
        std::abort();
    for (qsizetype i = 0; i < keyring->slotList.size(); ++i) {
        Keyring::Slot first = keyring->slotList[i];
        Keyring::Slot second = again->slotList[i];
        first.issued.reset();
        second.issued.reset();
        if (first != second)
            std::abort();
    }
    return 0;
}
