#include "TVXmlUnit.h"

#include <cstdint>
#include <pugixml.hpp>

#include "TVErrors.h"

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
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

[[noreturn]] void Fail(const std::string& reason, const std::string& source, std::ptrdiff_t offset) {
    std::size_t at = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (at > source.size()) at = source.size();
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
    std::u16string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        char32_t min = 0;
        if (b < 0x80) {
            cp = b, len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F, len = 2, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F, len = 3, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07, len = 4, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string WideToAnsi(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

TVArrPtr XmlToArr(const std::u16string& text) {
    TVArrPtr result = TVArr::Create();
    if (text.empty()) return result;

    const std::string source = WideToAnsi(text);
    // The text is already decoded: the declaration's encoding is not consulted.
    // Comments and processing instructions become nodes because they decide whether
    // an element is a text element. Fragment mode hands the document level over to
    // the checks below, which pugixml would otherwise let through.
    constexpr unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(source.data(), source.size(), options, pugi::encoding_utf8);
    if (!parsed) Fail(parsed.description(), source, parsed.offset);

    pugi::xml_node root;
    for (pugi::xml_node node : doc.children()) {
        switch (node.type()) {
            case pugi::node_element:
                if (root) Fail("Only one top level element is allowed", source, node.offset_debug());
                root = node;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata: {
                // Point at the text itself, not at the line break before it.
                std::ptrdiff_t at = node.offset_debug();
                while (at >= 0 && static_cast<std::size_t>(at) < source.size() &&
                       static_cast<unsigned char>(source[static_cast<std::size_t>(at)]) < 33) {
                    ++at;
                }
                Fail("Text is not allowed outside the document element", source, at);
            }
            default:
                break;
        }
    }
    if (!root) Fail("No document element found", source, static_cast<std::ptrdiff_t>(source.size()));

    NodeToArr(*result, root, 1);
    return result;
}
