// Shared by the fuzz targets of the readers: silent message boxes and a walk over a result.
#pragma once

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
inline void Walk(const TVArrPtr& array, int depth = 0) {
    if (!array || depth > 300) return;
    for (int i = 0; i < array->Count(); ++i) {
        TVArrPtr child;
        try {
            child = array->GetArr(i);
        } catch (const EConvertError&) {
            continue;
        }
        if (child) {
            (void)array->Get(child->Name());
            Walk(child, depth + 1);
        }
    }
}
