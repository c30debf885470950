// XML document to TVArr tree.
#pragma once

#include <string>
#include <string_view>

#include "TVArrUnit.h"

// Never null. Throws EXmlError for text that is not well-formed, ENestingError for
// elements nested deeper than XmlMaxDepth. Names and values come back as UTF-8.
//
// The EXmlError message is the reason, LF, "Line: " and the 1-based line number, LF,
// and the first 40 characters (code points) of that source line without its line end.
TVArrPtr XmlToArr(const std::u16string& text);
// The same for text the caller hands over (a temporary, as from AnsiToWide): it is
// freed once the document has been parsed and checked, before the tree is built, so
// the wide text and the finished tree are never held at once. After it returns, `text`
// is empty.
TVArrPtr XmlToArr(std::u16string&& text);

// The document element is level 1; an element below level XmlMaxDepth fails.
inline constexpr int XmlMaxDepth = 256;

// Widens 8-bit text in the system's code page (UTF-8 here) for XmlToArr. A byte that
// does not belong to a valid UTF-8 sequence becomes U+FFFD.
std::u16string AnsiToWide(const std::string& text);
// The way back: UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string WideToAnsi(const std::u16string& text);

namespace xml_detail {
// The test that lets "_5" become the key "5": a 32-bit integer, decimal or
// hexadecimal ("$", "x", "X", "0x", "0X"), after leading spaces and an optional sign.
// Declared here only for its tests.
bool IsInteger(std::string_view text);
}  // namespace xml_detail
