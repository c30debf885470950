// XML document to TVArr tree.
#pragma once

#include <string>

#include "TVArrUnit.h"

// Never null. Throws EXmlError for text that is not well-formed, ENestingError beyond
// the nesting bound. Names and values come back as UTF-8.
TVArrPtr XmlToArr(const std::u16string& text);

// Widens 8-bit text in the system's code page (UTF-8 here) for XmlToArr.
std::u16string AnsiToWide(const std::string& text);
