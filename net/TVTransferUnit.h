// TVTransfer: posts form fields to a web script and peels the reply in place,
// one layer per call: Post (HTTP body), Unwrap (text envelope), Inflate (zlib),
// Decode (repeating-key XOR). Each step reads Response and replaces it; nothing
// enforces the order. Runs on the caller's thread and blocks it; one object
// belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TVHttpUnit.h"

class TVTransfer {
public:
    static constexpr const char* UserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
    static constexpr int DefaultReadTimeout = 5000;
    // The whole exchange: one full read time-out each for the name, the connection
    // and the reply. A server that trickles its reply is given up on here.
    static constexpr int DefaultTotalTimeout = 3 * DefaultReadTimeout;
    // Inflate refuses to produce more than this, so a broken or hostile reply
    // cannot exhaust memory.
    static constexpr std::size_t MaxInflatedBytes = 64u * 1024 * 1024;

    // Sets the user agent, a read time-out of DefaultReadTimeout and a total
    // time-out of DefaultTotalTimeout.
    TVTransfer();
    static std::unique_ptr<TVTransfer> Create() { return std::make_unique<TVTransfer>(); }

    // Limits name resolution, the connection attempt and each wait for data, in
    // milliseconds.
    void SetReadTimeout(int milliseconds);

    // One POST of `formLines` ("name=value" each) to an http URL. On success
    // Response and `reply` both become the reply body. Never throws: on any failure
    // (including a bad URL) neither changes.
    void Post(const std::string& url, const std::vector<std::string>& formLines, std::string& reply);

    // Strips beginTag + ":Begin" from the front and endTag + ":End" from the back
    // (exact, case-sensitive). False, with Response unchanged, when either is missing.
    bool Unwrap(const std::string& beginTag, const std::string& endTag);

    // Replaces Response with its zlib (RFC 1950) decompressed form. A stream cut
    // short gives what was decompressed; bytes after the stream are ignored.
    // Throws ECompressionError("Error") for bad data or output past
    // MaxInflatedBytes; Response then keeps the compressed text.
    void Inflate();
    // The same with a lower bound on the output than MaxInflatedBytes.
    void Inflate(std::size_t maxBytes);

    // Response becomes Response XOR key (the key repeated from its first byte);
    // `out` receives it. An empty key leaves Response as it is.
    void Decode(const std::string& key, std::string& out);

    TVHttp Http;
    std::string Response;  // any bytes, zero bytes included
};
