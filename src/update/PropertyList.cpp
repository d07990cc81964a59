/*
 * Reads one text value from the top-level dictionary of a property list, in either XML or binary
 * form. propertyListText picks a reader by the "bplist" prefix. The XML reader walks the
 * dictionary's direct children and pairs each key with the element that follows it. The binary
 * reader checks the trailer's sizes against the data, then follows references from the top object
 * to the dictionary's key and value lists. Any unexpected shape gives none rather than partial
 * text.
 */
#include "update/PropertyList.h"

#include <QXmlStreamReader>
#include <cstring>

namespace {
std::optional<QString> xmlText(const QByteArray& plist, const QString& key)
{
    QXmlStreamReader xml(plist);
    // <plist> holds one object; only a <dict> is looked into, and only its own keys.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return std::nullopt;
    bool matched = false;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            // A key that does not match resets the flag, so only the element right after the
            // matching key counts. With a duplicate key, the first one's value wins.
            matched = xml.readElementText() == key;
            continue;
        }
        if (matched) {
            if (xml.name() != QLatin1String("string"))
                return std::nullopt;
            const QString value = xml.readElementText();
            // An error while reading the string, such as broken markup inside it, gives none
            // rather than the text read so far.
            return xml.hasError() ? std::nullopt : std::optional(value);
        }
        // Elements under other keys are skipped whole, so keys of nested dictionaries are never
        // compared.
        xml.skipCurrentElement();
    }
    return std::nullopt;
}

// "bplist00": objects addressed through an offset table described by a 32-byte trailer.
class Binary {
public:
    explicit Binary(const QByteArray& bytes)
        : data(bytes)
    {
    }

    std::optional<QString> text(const QString& key)
    {
        if (data.size() < 8 + 32 || !data.startsWith("bplist00"))
            return std::nullopt;
        const qsizetype trailer = data.size() - 32;
        // As read here, trailer byte 6 is the offset width and byte 7 the reference width. Three
        // big-endian 8-byte numbers follow: the object count, the top object's reference and the
        // offset table's position.
        offsetSize = byte(trailer + 6);
        refSize = byte(trailer + 7);
        objects = number(trailer + 8, 8);
        const quint64 top = number(trailer + 16, 8);
        tableAt = number(trailer + 24, 8);
        // Each object takes at least one byte, so the count cannot exceed the data size. The table
        // must end before the trailer: 3 objects with 2-byte offsets at position 100 need the
        // trailer to start at 106 or later.
        if (!valid(offsetSize) || !valid(refSize) || objects > quint64(data.size()) || top >= objects
            || tableAt + objects * offsetSize > quint64(trailer))
            return std::nullopt;

        qsizetype at = 0;
        quint64 count = 0;
        // The top object must be a dictionary: count key references followed by count value
        // references. With count 2 and 1-byte references, keys sit at at and at+1 and values at
        // at+2 and at+3.
        if (!object(top, 0xD, at, count))
            return std::nullopt;
        for (quint64 i = 0; i < count; ++i) {
            // A key that is not a string gives none, which never equals key.
            if (string(number(at + qsizetype(i * refSize), refSize)) != key)
                continue;
            return string(number(at + qsizetype((count + i) * refSize), refSize));
        }
        return std::nullopt;
    }

private:
    static bool valid(int size) { return size >= 1 && size <= 8; }
    // An out-of-range read gives -1, and number() turns it into a zero byte, so a truncated read
    // never indexes past the data.
    int byte(qsizetype at) const { return at >= 0 && at < data.size() ? quint8(data[at]) : -1; }
    quint64 number(qsizetype at, int size) const
    {
        quint64 value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | quint64(qMax(byte(at + i), 0));
        return value;
    }

    // Finds object `ref` of the given kind (high nibble); `at` is where its content
    // starts, `count` its length (characters, entries).
    bool object(quint64 ref, int kind, qsizetype& at, quint64& count) const
    {
        if (ref >= objects)
            return false;
        const quint64 start = number(qsizetype(tableAt + ref * offsetSize), offsetSize);
        const int marker = byte(qsizetype(start));
        // The object must start before the offset table and carry the requested marker nibble.
        if (start >= tableAt || marker < 0 || marker >> 4 != kind)
            return false;
        at = qsizetype(start) + 1;
        count = marker & 0xF;
        // For example, marker 0x5F followed by 0x10 0x20 gives a count of 32, and at moves past
        // those two bytes.
        if (count == 0xF) { // the length follows as an integer object
            const int intMarker = byte(at);
            if (intMarker < 0 || intMarker >> 4 != 0x1 || (intMarker & 0xF) > 3)
                return false;
            const int size = 1 << (intMarker & 0xF);
            count = number(at + 1, size);
            at += 1 + size;
        }
        return count <= quint64(data.size());
    }

    std::optional<QString> string(quint64 ref) const
    {
        qsizetype at = 0;
        quint64 count = 0;
        if (object(ref, 0x5, at, count)) { // ASCII
            if (at + qsizetype(count) > data.size())
                return std::nullopt;
            // ASCII strings are count single bytes.
            return QString::fromLatin1(data.constData() + at, qsizetype(count));
        }
        // UTF-16 strings are count two-byte units. Surrogate pairs stay as two separate units.
        if (object(ref, 0x6, at, count)) { // UTF-16, big-endian
            if (at + qsizetype(count * 2) > data.size())
                return std::nullopt;
            QString s(qsizetype(count), Qt::Uninitialized);
            for (quint64 i = 0; i < count; ++i)
                s[qsizetype(i)] = QChar(char16_t(number(at + qsizetype(2 * i), 2)));
            return s;
        }
        return std::nullopt;
    }

    // Holds only a reference, so the array must outlive the reader. propertyListText uses it
    // within one expression.
    const QByteArray& data;
    int offsetSize = 0;
    int refSize = 0;
    quint64 objects = 0;
    quint64 tableAt = 0;
};
} // namespace

std::optional<QString> propertyListText(const QByteArray& plist, const QString& key)
{
    if (plist.startsWith("bplist"))
        return Binary(plist).text(key);
    return xmlText(plist, key);
}
