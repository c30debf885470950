// Text helpers over 8-bit text; positions count bytes.
#pragma once

#include <string>
#include <string_view>

class TVCommon {};

bool IsDigits(std::string_view text);
// Throws EConvertError when the digits exceed 2147483647; 0 when not all digits.
int DigitsToInt(std::string_view text);
// start is 0-based; see the rules in the implementation.
std::string SubStr(std::string_view text, int start, int count);
// 1-based position of the first needle in haystack; 0 when absent or either is empty.
int StrPos(std::string_view haystack, std::string_view needle);
std::string Left(std::string_view text, int count);
