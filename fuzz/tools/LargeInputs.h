// Structured inputs of any size for the readers of outside input, in every shape
// that costs a reader the most per byte: deep chains, many siblings, many keys, long
// texts, dense and malformed tokens. Used by the core benchmark (cost per KiB up to
// 10 MiB) and by make_large_seeds, whose output seeds the fuzzers' large runs.
//
// Each maker returns exactly `bytes` bytes (at least 64): serialized text cut where
// the size is reached (a cut token reads as what is left, like any input), XML made
// of whole units and padded with white space, so that it stays well-formed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace large {

// How deep the readers let arrays and elements nest.
inline constexpr int Depth = 256;

inline std::string Item(char tag, const std::string& s) {
    return std::string(1, tag) + ":" + std::to_string(s.size()) + ";" + s + ";";
}

// `make(i)` appended until the text is `bytes` long, then cut there.
template <typename Make>
std::string Grow(std::size_t bytes, Make make) {
    std::string text;
    text.reserve(bytes + 4096);
    for (int i = 0; text.size() < bytes; ++i) text += make(i);
    text.resize(bytes);
    return text;
}

// `make(i)` appended while it fits, the rest filled with `fill`.
template <typename Make>
std::string GrowWhole(std::size_t bytes, char fill, Make make) {
    std::string text;
    text.reserve(bytes);
    for (int i = 0;; ++i) {
        const std::string unit = make(i);
        if (text.size() + unit.size() > bytes) break;
        text += unit;
    }
    text.append(bytes - text.size(), fill);
    return text;
}

// An outermost array that reads on for as long as the text lasts.
inline const std::string Open = "a:2147483647;";

// ---------------------------------------------------------------------------
// Serialized text

// The station index's shape: lists of ids under genre labels.
inline std::string SerializedOrdinary(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int i) {
               std::string list = Item('k', "Genre label " + std::to_string(i)) + "a:20;";
               for (int k = 0; k < 20; ++k)
                   list += Item('k', std::to_string(k)) + Item('s', std::to_string(25502 + (i * 20 + k) % 775));
               return list;
           });
}

// Arrays nested to the bound under one key, over and over: the most arrays per byte
// that the reader keeps.
inline std::string SerializedNested(std::size_t bytes) {
    std::string nest;
    for (int i = 1; i < Depth; ++i) nest += "k:4;Jazz;a:1;";
    nest += "k:1;0;s:5;Swing;";
    return Open + Grow(bytes - Open.size(), [&](int) { return nest; });
}

// Arrays with no key, each taking the open array's place one level down: the chain
// meets the nesting bound, however long it is.
inline std::string SerializedKeylessChain(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int) { return std::string("a:1;;"); });
}

// Sibling arrays under distinct keys, one entry in each.
inline std::string SerializedSiblings(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int i) { return Item('k', std::to_string(i)) + "a:1;k:1;x;s:1;v;"; });
}

// Distinct keys of short strings, all in one array.
inline std::string SerializedManyKeys(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int i) { return Item('k', "key " + std::to_string(i)) + "s:1;v;"; });
}

// Child arrays under keys that differ only in letter case and at the end: one
// array-key index entry per key, looked up case-insensitively.
inline std::string SerializedCaseKeys(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int i) {
               std::string key = "Genre " + std::to_string(i);
               if (i % 2) key[0] = 'g';
               return Item('k', key) + "a:1;k:1;x;s:1;v;";
           });
}

// One string as long as the text.
inline std::string SerializedLongText(std::size_t bytes) {
    const std::string head = "a:1;k:1;x;s:" + std::to_string(bytes) + ";";
    return head + std::string(bytes - head.size(), 'v');
}

// Empty keys and strings: the most tokens per byte.
inline std::string SerializedDenseTokens(std::size_t bytes) {
    return Open + Grow(bytes - Open.size(), [](int) { return std::string("k:0;;s:0;;"); });
}

// A header beginning with ';' per byte: the most malformed headers per byte.
inline std::string SerializedMalformed(std::size_t bytes) { return Open + std::string(bytes - Open.size(), ';'); }

// ---------------------------------------------------------------------------
// XML (UTF-8)

inline const std::string XmlHead = "<root>";
inline const std::string XmlTail = "</root>";

template <typename Make>
std::string XmlOf(std::size_t bytes, Make make) {
    return XmlHead + GrowWhole(bytes - XmlHead.size() - XmlTail.size(), '\n', make) + XmlTail;
}

// The catalog's stations.
inline std::string XmlOrdinary(std::size_t bytes) {
    return XmlOf(bytes, [](int i) {
        const std::string id = std::to_string(25502 + i);
        return "\t<id_" + id + ">\r\n\t\t<station>Station " + id + " &amp; friends</station>\r\n" +
               "\t\t<bitrate>128</bitrate>\r\n\t\t<stationid>" + id + "</stationid>\r\n" +
               "\t\t<genres>[Dance Trance House]</genres>\r\n\t\t<url>http://stream" + std::to_string(i % 50) +
               ".example.net:8000/" + id + "</url>\r\n\t</id_" + id + ">\r\n";
    });
}

// Elements nested to the bound (or as deep as the size allows) under one name,
// over and over.
inline std::string XmlNested(std::size_t bytes) {
    const std::size_t room = bytes - XmlHead.size() - XmlTail.size();
    const int levels = static_cast<int>(std::min<std::size_t>(Depth - 1, (room - 1) / 7));
    std::string nest;
    for (int i = 0; i < levels; ++i) nest += "<s>";
    nest += "v";
    for (int i = 0; i < levels; ++i) nest += "</s>";
    return XmlOf(bytes, [&](int) { return nest; });
}

// Sibling elements of distinct names, each with one child.
inline std::string XmlSiblings(std::size_t bytes) {
    return XmlOf(bytes, [](int i) {
        const std::string name = "e" + std::to_string(i);
        return "<" + name + "><x/></" + name + ">";
    });
}

// Empty elements of distinct names.
inline std::string XmlManyKeys(std::size_t bytes) {
    return XmlOf(bytes, [](int i) { return "<k" + std::to_string(i) + "/>"; });
}

// An empty element of one name per four bytes, each replacing the last.
inline std::string XmlRepeatedEmpty(std::size_t bytes) {
    return XmlOf(bytes, [](int) { return std::string("<a/>"); });
}

// One text element as long as the document.
inline std::string XmlLongText(std::size_t bytes) {
    const std::size_t room = bytes - XmlHead.size() - XmlTail.size() - 7;
    return XmlHead + "<a>" + std::string(room, 'v') + "</a>" + XmlTail;
}

struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
};

inline const std::vector<Shape>& SerializedShapes() {
    static const std::vector<Shape> shapes = {
        {"ordinary", SerializedOrdinary},     {"nested", SerializedNested},
        {"keyless_chain", SerializedKeylessChain}, {"siblings", SerializedSiblings},
        {"many_keys", SerializedManyKeys},    {"case_keys", SerializedCaseKeys},
        {"long_text", SerializedLongText},    {"dense_tokens", SerializedDenseTokens},
        {"malformed", SerializedMalformed},
    };
    return shapes;
}

inline const std::vector<Shape>& XmlShapes() {
    static const std::vector<Shape> shapes = {
        {"ordinary", XmlOrdinary},   {"nested", XmlNested},           {"siblings", XmlSiblings},
        {"many_keys", XmlManyKeys},  {"repeated_empty", XmlRepeatedEmpty}, {"long_text", XmlLongText},
    };
    return shapes;
}

}  // namespace large
