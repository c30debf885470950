// The check-in client's reply reader, fed from bytes instead of a socket. Byte 0
// seeds the sizes of the reads; the rest is what the server sent. Read whole or in
// pieces of any size, a reply must come out the same: the same body, or a failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TVHttpUnit.h"

namespace {

struct Outcome {
    bool failed = false;
    std::string body;
};

Outcome Whole(std::string_view bytes) {
    try {
        return {false, ParseHttpReply(bytes)};
    } catch (const EHttpError&) {
        return {true, {}};
    }
}

// As the client's read loop does it: read pieces until the reply is done, then
// treat the end of the bytes as the peer closing the connection.
Outcome Pieces(std::string_view bytes, std::uint8_t seed) {
    TVHttpReplyReader reader;
    std::uint32_t state = seed * 2654435761u + 1;
    try {
        while (!bytes.empty() && !reader.Done()) {
            state = state * 1103515245u + 12345u;
            // Seed 0 reads one byte at a time; otherwise mostly small reads, some large.
            std::size_t n = 1;
            if (seed != 0) n = (state >> 28) == 0 ? 1 + (state >> 8) % 4096 : 1 + (state >> 16) % 16;
            n = std::min(n, bytes.size());
            reader.Feed(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        if (!reader.Done()) reader.Finish();
        if (!reader.Done()) __builtin_trap();
        return {false, reader.TakeBody()};
    } catch (const EHttpError&) {
        return {true, {}};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = Whole(bytes);
    const Outcome pieces = Pieces(bytes, data[0]);
    if (whole.failed != pieces.failed || whole.body != pieces.body) __builtin_trap();
    // A body is made of the reply's own bytes; it can never be longer.
    if (whole.body.size() > bytes.size()) __builtin_trap();
    return 0;
}
