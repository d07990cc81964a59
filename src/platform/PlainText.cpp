#include "platform/PlainText.h"

namespace {
constexpr char16_t escape = 0x1B;
constexpr char16_t controlSequenceIntroducer = 0x9B;  // the one-character form of ESC [
constexpr char16_t bell = 0x07;

// Marks that change the order or direction in which the text around them is shown.
bool reorders(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

bool control(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Where a control sequence's parameters end: its final character (0x40-0x7E), or the
// end of the text for one cut short.
qsizetype afterControlSequence(QStringView text, qsizetype i)
{
    while (i < text.size() && !(text[i].unicode() >= 0x40 && text[i].unicode() <= 0x7E)) {
        // Anything but parameters and intermediates means the sequence was broken off.
        if (text[i].unicode() < 0x20 || text[i].unicode() > 0x3F)
            return i;
        ++i;
    }
    return qMin(i + 1, text.size());
}

// Where a string sequence (a window title, a link, a device command) ends: after BEL or
// the string terminator (ESC \ or 0x9C), or at the end of the text.
qsizetype afterString(QStringView text, qsizetype i)
{
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == bell || c == 0x9C)
            return i + 1;
        if (c == escape)
            return i + 1 < text.size() && text[i + 1] == u'\\' ? i + 2 : i;
    }
    return i;
}
} // namespace

QString plainText(QStringView text)
{
    QString kept;
    kept.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        if (c == u'\n' || c == u'\t') {
            kept += QChar(c);
            ++i;
        } else if (c == u'\r') {
            // A lone return would draw the next text over this line in a terminal; here
            // both stay visible, one under the other.
            kept += QLatin1Char('\n');
            i += i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
        } else if (c == 0x2028 || c == 0x2029) {
            kept += QLatin1Char('\n');
            ++i;
        } else if (c == escape && i + 1 < text.size()) {
            const char16_t kind = text[i + 1].unicode();
            if (kind == u'[')
                i = afterControlSequence(text, i + 2);
            else if (kind == u']' || kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_')
                i = afterString(text, i + 2);
            else if (kind >= 0x20 && kind <= 0x2F)
                i = qMin(i + 3, text.size());  // a character-set choice: ESC, one intermediate, one final
            else if (kind >= 0x20 && kind <= 0x7E)
                i += 2;
            else
                ++i;
        } else if (c == controlSequenceIntroducer) {
            i = afterControlSequence(text, i + 1);
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            i = afterString(text, i + 1);
        } else if (control(c) || reorders(c)) {
            ++i;
        } else {
            kept += QChar(c);
            ++i;
        }
    }
    return kept;
}
