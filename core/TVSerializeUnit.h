// Reader of the program's serialized text: "a:N;" arrays, "k:L;...;" keys, "s:L;...;" strings.
#pragma once

#include <cstddef>
#include <string>

#include "TVArrUnit.h"

// Bounds for one reading of text from outside, on top of the nesting bound (the
// text's own length bounds the rest of the work). Zero is no bound.
struct TVReadLimits {
    std::size_t maxEntries = 0;  // arrays made, and strings stored by Put
};

class TVSerialize {
public:
    // The array the text describes, or null. Malformed headers are reported through
    // sys::ShowMessage ("fuck!2", "fuck!") on the calling thread and reading goes on.
    // Throws EConvertError for a count beyond 2147483647 and ENestingError for arrays
    // nested deeper than MaxDepth (or a chain of keys twice that long); nothing is
    // returned then. Every array the reader makes counts for the depth, the one with
    // no key that takes the open array's place included. `text` is only read.
    TVArrPtr Unserialize(const std::string& text);
    // The same within `limits`: past one, throws ELimitError and returns nothing.
    TVArrPtr Unserialize(const std::string& text, const TVReadLimits& limits);

    static constexpr int MaxDepth = 256;

private:
    struct Cursor;
    // Reads `count` tokens (0 stands for 1) into `open`, which may be null; `key` is the
    // key the level's value belongs to (empty for none). Returns the array open at the end.
    // `openDepth` is how deep `open` sits in the result (1 for the outermost array, 0
    // for none); `depth` is the level's own nesting.
    TVArrPtr UnserializeLevel(Cursor& cursor, TVArrPtr open, int openDepth, int count, const std::string& key,
                              int depth);
};
