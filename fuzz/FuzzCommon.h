// Shared by the fuzz targets of the readers: silent message boxes and a walk over a result.
#pragma once

#include <unordered_set>
#include <utility>

#include "System.h"
#include "TVArrUnit.h"
#include "TVErrors.h"

// The readers' message boxes would print for every malformed header.
inline void SilenceMessageBoxes() {
    sys::Handlers handlers;
    handlers.messageBox = [](const sys::MessageBoxRequest&) {};
    sys::SetHandlers(std::move(handlers));
}

// Touches every entry the way the window does: by position, then by key. A scalar
// put over an array key with a value such as "1.5" makes GetArr fail with the
// conversion error, as it should; anything else escaping is a fault.
//
// Every line of a key that was used for several arrays leads to the newest of them,
// so the same child is met once per such line; walking it again each time would
// multiply the lines of nested levels (a few kilobytes of input took minutes). Each
// array is walked once, which keeps the walk linear in the size of the result.
inline void Walk(const TVArrPtr& array, std::unordered_set<const TVArr*>& walked, int depth) {
    if (!array || depth > 300 || !walked.insert(array.get()).second) return;
    for (int i = 0; i < array->Count(); ++i) {
        TVArrPtr child;
        try {
            child = array->GetArr(i);
        } catch (const EConvertError&) {
            continue;
        }
        if (child) {
            (void)array->Get(child->Name());
            Walk(child, walked, depth + 1);
        }
    }
}

inline void Walk(const TVArrPtr& array) {
    std::unordered_set<const TVArr*> walked;
    Walk(array, walked, 0);
}
