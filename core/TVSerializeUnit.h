// Reader of the program's serialized text: "a:N;" arrays, "k:L;...;" keys, "s:L;...;" strings.
#pragma once

#include <string>

#include "TVArrUnit.h"

class TVSerialize {
public:
    // The array the text describes, or null. Malformed headers are reported through
    // sys::MessageBox ("fuck!2", "fuck!") and reading goes on. Throws EConvertError for
    // a count beyond 2147483647 and ENestingError beyond the nesting bound.
    TVArrPtr Unserialize(const std::string& text);

    static constexpr int MaxDepth = 256;

private:
    struct Cursor;
    TVArrPtr UnserializeLevel(Cursor& cursor, TVArrPtr open, int count, const std::string& key, int depth);
};
