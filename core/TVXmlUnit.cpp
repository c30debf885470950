#include "TVXmlUnit.h"

#include <cstdint>
#include <cstring>
#include <pugixml.hpp>

#include "TVErrors.h"

namespace {

// Writes cp as UTF-8 at out and returns the end.
char* PutUtf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Strips every character below 33 from both ends. On UTF-8 bytes this is the
// same as on UTF-16 units: no byte of a multi-byte sequence is below 0x80.
std::string Trim(std::string_view s) {
    std::size_t from = 0;
    std::size_t to = s.size();
    while (from < to && static_cast<unsigned char>(s[from]) < 33) ++from;
    while (to > from && static_cast<unsigned char>(s[to - 1]) < 33) --to;
    return std::string(s.substr(from, to - from));
}

// `source` is the UTF-8 text the parser was given, `offset` a byte offset into it.
// With `skipSpace` the offset first moves past white space (a text node that begins
// with the line break before its text).
[[noreturn]] void Fail(const std::string& reason, const std::string& source, std::ptrdiff_t offset,
                       bool skipSpace = false) {
    std::size_t at = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (at > source.size()) at = source.size();
    while (skipSpace && at < source.size() && static_cast<unsigned char>(source[at]) < 33) ++at;
    // Line breaks as XML knows them: LF, CR LF, or a lone CR.
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (source[i] == '\n' || (source[i] == '\r' && (i + 1 >= source.size() || source[i + 1] != '\n'))) {
            ++line;
            lineStart = i + 1;
        }
    }
    std::size_t end = lineStart;
    for (int chars = 0; end < source.size() && source[end] != '\r' && source[end] != '\n'; ++end) {
        // Count code points, so the excerpt never ends inside a multi-byte sequence.
        if ((static_cast<unsigned char>(source[end]) & 0xC0) != 0x80 && chars++ == 40) break;
    }
    throw EXmlError(reason + "\nLine: " + std::to_string(line) + "\n" + source.substr(lineStart, end - lineStart));
}

bool IsTextElement(pugi::xml_node node) {
    const pugi::xml_node only = node.first_child();
    return only && !only.next_sibling() && only.type() == pugi::node_pcdata;
}

void NodeToArr(TVArr& array, pugi::xml_node element, int depth) {
    for (pugi::xml_node node : element.children()) {
        if (node.type() != pugi::node_element) continue;
        if (depth + 1 > XmlMaxDepth) {
            throw ENestingError("XML nested deeper than " + std::to_string(XmlMaxDepth) + " levels");
        }
        std::string key = Trim(node.name());
        const bool text = IsTextElement(node);
        if (!text && node.first_child()) {
            TVArrPtr child = TVArr::Create();
            array.PutArr(key, child);
            NodeToArr(*child, node, depth + 1);
            continue;
        }
        if (!key.empty() && key[0] == '_' && xml_detail::IsInteger(std::string_view(key).substr(1))) key.erase(0, 1);
        array.Put(key, text ? Trim(node.first_child().value()) : std::string());
    }
}

}  // namespace

namespace xml_detail {

bool IsInteger(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n) return false;

    std::size_t digitsFrom = i;
    bool hex = false;
    if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
        hex = true;
        digitsFrom = i + 1;
    } else if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        digitsFrom = i + 2;
    }
    if (digitsFrom == n) return false;

    std::uint64_t value = 0;
    for (std::size_t k = digitsFrom; k < n; ++k) {
        const char c = text[k];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return false;
    }
    if (hex) return true;  // any 32-bit pattern, read as signed
    const bool negative = digitsFrom > 0 && text[digitsFrom - 1] == '-';
    return value <= (negative ? 2147483648ull : 2147483647ull);
}

}  // namespace xml_detail

std::u16string AnsiToWide(const std::string& text) {
    // Never more UTF-16 units than bytes: size once, write through a pointer, trim.
    std::u16string out(text.size(), u'\0');
    char16_t* to = out.data();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = in + text.size();
    while (in < end) {
        // Runs of ASCII, the whole catalog, eight bytes at a time.
        while (end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            if (word & 0x8080808080808080ull) break;
            for (int k = 0; k < 8; ++k) to[k] = in[k];
            in += 8;
            to += 8;
        }
        if (in == end) break;
        const unsigned char b = *in;
        if (b < 0x80) {
            *to++ = b;
            ++in;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = 0;
        char32_t min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            len = 2;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            len = 3;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            len = 4;
            min = 0x10000;
        }
        bool ok = len > 0 && static_cast<std::size_t>(end - in) >= len;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((in[k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (in[k] & 0x3F);
            }
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            *to++ = u'\uFFFD';
            ++in;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *to++ = static_cast<char16_t>(cp);
        }
        in += len;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::string WideToAnsi(const std::u16string& text) {
    const char16_t* const begin = text.data();
    const char16_t* const end = begin + text.size();
    auto isHigh = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto isLow = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    // Measured first, so the result is allocated once at its exact size. A lone
    // surrogate becomes U+FFFD, three bytes like any other unit from U+0800 up.
    // Four units at a time while they are all ASCII.
    auto asciiRun = [end](const char16_t* p) {
        const char16_t* q = p;
        while (end - q >= 4) {
            std::uint64_t word;
            std::memcpy(&word, q, 8);
            if (word & 0xFF80FF80FF80FF80ull) break;
            q += 4;
        }
        return q;
    };
    std::size_t bytes = 0;
    for (const char16_t* p = begin; p < end; ++p) {
        const char16_t* run = asciiRun(p);
        bytes += static_cast<std::size_t>(run - p);
        p = run;
        if (p == end) break;
        const char32_t u = *p;
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (isHigh(u) && p + 1 < end && isLow(p[1])) {
            bytes += 4;
            ++p;
        } else {
            bytes += 3;
        }
    }
    std::string out(bytes, '\0');
    char* to = out.data();
    for (const char16_t* p = begin; p < end; ++p) {
        for (const char16_t* run = asciiRun(p); p < run; ++p) *to++ = static_cast<char>(*p);
        if (p == end) break;
        char32_t u = *p;
        if (u < 0x80) {
            *to++ = static_cast<char>(u);
            continue;
        }
        if (isHigh(u) && p + 1 < end && isLow(p[1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        to = PutUtf8(to, u);
    }
    return out;
}

namespace {

// `release`, when given, is the caller's text to free before the tree is built.
TVArrPtr ReadXml(const std::u16string& text, std::u16string* release) {
    TVArrPtr result = TVArr::Create();
    if (text.empty()) return result;

    // Parsed in place, so `buffer` is cut up by the parser; error messages quote a
    // fresh conversion of the text instead.
    std::string buffer = WideToAnsi(text);
    // The text is already decoded: the declaration's encoding is not consulted.
    // Comments and processing instructions become nodes because they decide whether
    // an element is a text element. Fragment mode hands the document level over to
    // the checks below, which pugixml would otherwise let through.
    constexpr unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_utf8);
    if (!parsed) Fail(parsed.description(), WideToAnsi(text), parsed.offset);

    pugi::xml_node root;
    for (pugi::xml_node node : doc.children()) {
        switch (node.type()) {
            case pugi::node_element:
                if (root) Fail("Only one top level element is allowed", WideToAnsi(text), node.offset_debug());
                root = node;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                Fail("Text is not allowed outside the document element", WideToAnsi(text), node.offset_debug(),
                     true);
            default:
                break;
        }
    }
    if (!root) Fail("No document element found", WideToAnsi(text), static_cast<std::ptrdiff_t>(buffer.size()));

    // Every message that quotes the text is behind: the tree needs only the document.
    if (release) std::u16string().swap(*release);
    NodeToArr(*result, root, 1);
    return result;
}

}  // namespace

TVArrPtr XmlToArr(const std::u16string& text) { return ReadXml(text, nullptr); }

TVArrPtr XmlToArr(std::u16string&& text) { return ReadXml(text, &text); }
