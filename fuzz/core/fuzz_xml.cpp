// XML through XmlToArr. The input's first byte picks how the rest becomes wide text:
// even: as UTF-8 through AnsiToWide (the catalog's road); odd: as raw UTF-16 units,
// so that lone surrogates and any other unit reach the reader too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "TVErrors.h"
#include "TVXmlUnit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceMessageBoxes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::u16string wide;
    if (data[0] % 2 == 0) {
        wide = AnsiToWide(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        wide.resize((size - 1) / 2);
        std::memcpy(wide.data(), data + 1, wide.size() * 2);
    }
    try {
        const TVArrPtr result = XmlToArr(wide);
        if (!result) __builtin_trap();  // never null
        Walk(result);
    } catch (const EXmlError&) {
    } catch (const ENestingError&) {
    }
    return 0;
}
