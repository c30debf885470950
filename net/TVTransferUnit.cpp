#include "TVTransferUnit.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <zlib.h>

#include "TVCommonUnit.h"

TVTransfer::TVTransfer() {
    Http.UserAgent = UserAgent;
    SetReadTimeout(DefaultReadTimeout);
    Http.TotalTimeout = DefaultTotalTimeout;
}

void TVTransfer::SetReadTimeout(int milliseconds) { Http.ReadTimeout = milliseconds; }

void TVTransfer::Post(const std::string& url, const std::vector<std::string>& formLines, std::string& reply) {
    try {
        std::string body = Http.Post(url, EncodeForm(formLines));
        std::string copy = body;
        // Swaps cannot fail, so Response and reply change together or not at all.
        Response.swap(body);
        reply.swap(copy);
    } catch (...) {
        // Every failure of the exchange surfaces only as an unchanged Response.
    }
}

bool TVTransfer::Unwrap(const std::string& beginTag, const std::string& endTag) {
    const std::string begin = beginTag + ":Begin";
    const std::string end = endTag + ":End";
    // The text helpers count in int; a reply that large is no envelope of ours.
    if (Response.size() > static_cast<std::size_t>(INT_MAX) - 1) return false;
    const int length = static_cast<int>(Response.size());
    const int beginLength = static_cast<int>(begin.size());
    const int endLength = static_cast<int>(end.size());

    if (StrPos(Response, begin) != 1) return false;
    if (SubStr(Response, -endLength, 0) != end) return false;
    const int inner = length - beginLength - endLength;
    Response = inner > 0 ? SubStr(Response, beginLength, inner) : std::string();
    return true;
}

void TVTransfer::Inflate() { Inflate(MaxInflatedBytes); }

void TVTransfer::Inflate(std::size_t maxBytes) {
    maxBytes = std::min(maxBytes, MaxInflatedBytes);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw ECompressionError("Error");
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};

    const auto* input = reinterpret_cast<const Bytef*>(Response.data());
    std::size_t unread = Response.size();
    std::string output;
    unsigned char piece[1024];
    for (;;) {
        // avail_in is 32 bits wide: hand a larger input over in parts.
        if (zs.avail_in == 0 && unread > 0) {
            const uInt part = unread > UINT_MAX ? UINT_MAX : static_cast<uInt>(unread);
            zs.next_in = const_cast<Bytef*>(input + (Response.size() - unread));
            zs.avail_in = part;
            unread -= part;
        }
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
            throw ECompressionError("Error");
        const std::size_t got = sizeof piece - zs.avail_out;
        if (got == 0) {
            // Only a request that had all the input to work with may end the loop.
            if (zs.avail_in == 0 && unread > 0) continue;
            break;
        }
        if (output.size() + got > maxBytes) throw ECompressionError("Error");
        output.append(reinterpret_cast<const char*>(piece), got);
    }
    Response.swap(output);
}

void TVTransfer::Decode(const std::string& key, std::string& out) {
    if (!key.empty()) {
        const std::size_t k = key.size();
        for (std::size_t i = 0; i < Response.size(); ++i) Response[i] = static_cast<char>(Response[i] ^ key[i % k]);
    }
    out = Response;
}
