// Serialized text from the network (the check-in reply) goes through Unserialize.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCommon.h"
#include "TVErrors.h"
#include "TVSerializeUnit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceMessageBoxes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Walk(TVSerialize().Unserialize(text));
    } catch (const EConvertError&) {  // a count beyond 32 bits
    } catch (const ENestingError&) {
    }
    return 0;
}
