#include "TVTextUnit.h"

#include <QLatin1String>

#include <cstddef>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F. The five unassigned bytes
// map to the C1 controls of the same value, as Windows' own conversion does.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t FromCp1252(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? Cp1252High[byte - 0x80] : char16_t(byte);
}

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that `text` starts with (Unicode's
// table of well-formed byte sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF), with its code point in `code`; 0 when it starts with none.
std::size_t Utf8Sequence(std::string_view text, char32_t& code) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!Continuation(at(i))) return 0;
    code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (at(i) & 0x3F);
    return length;
}

void AppendCode(QString& text, char32_t code) {
    if (QChar::requiresSurrogates(code)) {
        text.append(QChar(QChar::highSurrogate(code)));
        text.append(QChar(QChar::lowSurrogate(code)));
    } else {
        text.append(QChar(char16_t(code)));
    }
}

// The characters XML allows (its production Char).
bool XmlChar(char32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

int DigitValue(QChar ch, int base) {
    const char16_t c = ch.unicode();
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (base == 16 && c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (base == 16 && c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The length of the well-formed reference that `text` starts with (at its "&"), with
// its character in `code`; 0 when it starts with none. Looks only as far as the
// reference's own characters go, so a run of "&" or digits is read once.
qsizetype Reference(QStringView text, char32_t& code) {
    static const struct {
        QLatin1String name;
        char16_t code;
    } entities[] = {
        {QLatin1String("&amp;"), u'&'}, {QLatin1String("&lt;"), u'<'},    {QLatin1String("&gt;"), u'>'},
        {QLatin1String("&quot;"), u'"'}, {QLatin1String("&apos;"), u'\''},
    };
    for (const auto& entity : entities) {
        if (text.startsWith(entity.name)) {
            code = entity.code;
            return entity.name.size();
        }
    }
    if (!text.startsWith(QLatin1String("&#"))) return 0;
    qsizetype i = 2;
    int base = 10;
    if (i < text.size() && text[i] == u'x') {
        base = 16;
        ++i;
    }
    const qsizetype firstDigit = i;
    char32_t value = 0;
    bool tooLarge = false;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) break;
        if (!tooLarge) value = value * static_cast<char32_t>(base) + static_cast<char32_t>(digit);
        if (value > 0x10FFFF) tooLarge = true;  // leading zeros are fine, a larger number is not
    }
    if (i == firstDigit || i == text.size() || text[i] != u';' || tooLarge || !XmlChar(value)) return 0;
    code = value;
    return i + 1;
}

}  // namespace

QString FromAnsi(std::string_view text) {
    QString result;
    result.reserve(static_cast<qsizetype>(text.size()));
    std::size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < text.size()) {
        char32_t code = 0;
        if (const std::size_t length = Utf8Sequence(text.substr(i), code)) {
            AppendCode(result, code);
            i += length;
        } else {
            result.append(QChar(FromCp1252(static_cast<unsigned char>(text[i]))));
            ++i;
        }
    }
    return result;
}

QString SongText(std::string_view title) {
    const QString text = FromAnsi(title);
    if (!text.contains(u'&')) return text;
    QString result;
    result.reserve(text.size());
    const QStringView view(text);
    qsizetype i = 0;
    while (i < view.size()) {
        const qsizetype amp = view.indexOf(u'&', i);
        if (amp < 0) {
            result.append(view.mid(i));
            break;
        }
        result.append(view.mid(i, amp - i));
        char32_t code = 0;
        if (const qsizetype length = Reference(view.mid(amp), code)) {
            AppendCode(result, code);
            i = amp + length;
        } else {
            result.append(u'&');
            i = amp + 1;
        }
    }
    return result;
}

std::string ToAnsi(const QString& text) {
    return text.toStdString();
}
