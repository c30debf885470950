#include "TVCommonUnit.h"

#include <algorithm>
#include <cstdint>

#include "TVErrors.h"

bool IsDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int DigitsToInt(std::string_view text) {
    if (!IsDigits(text)) return 0;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > 2147483647) {
            throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
        }
    }
    return static_cast<int>(value);
}

std::string SubStr(std::string_view text, int start, int count) {
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    if (start < 0 && count == 0) {
        // The tail: the last -start characters. Widened so that -INT_MIN cannot overflow.
        const std::int64_t tail = -static_cast<std::int64_t>(start);
        if (tail >= length) return std::string(text);
        return std::string(text.substr(static_cast<std::size_t>(length - tail)));
    }
    if (count <= 0) return {};
    // A start before the beginning reads from the first character and keeps the full count.
    const std::int64_t from = start < 0 ? 0 : start;
    if (from >= length) return {};
    const std::int64_t take = std::min<std::int64_t>(count, length - from);
    return std::string(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(take)));
}

int StrPos(std::string_view haystack, std::string_view needle) {
    if (haystack.empty() || needle.empty()) return 0;
    const std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return 0;
    if (at >= 2147483647u) return 0;  // not representable; no text of the program is that long
    return static_cast<int>(at) + 1;
}

std::string Left(std::string_view text, int count) {
    if (count <= 0) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(count)));
}
