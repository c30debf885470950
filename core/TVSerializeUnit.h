// Reader of the program's serialized text: "a:N;" arrays, "k:L;...;" keys, "s:L;...;" strings.
#pragma once

#include <string>

#include "TVArrUnit.h"

class TVSerialize {
public:
    // The array the text describes, or null. Malformed headers are reported through
    // sys::ShowMessage ("fuck!2", "fuck!") on the calling thread and reading goes on.
    // Throws EConvertError for a count beyond 2147483647 and ENestingError for arrays
    // nested deeper than MaxDepth (or a chain of keys twice that long); nothing is
    // returned then. Every array the reader makes counts for the depth, the one with
    // no key that takes the open array's place included. `text` is only read.
    TVArrPtr Unserialize(const std::string& text);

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
