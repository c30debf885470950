// Pure helpers: what a response's headers say about the stream, how big its
// buffer is, and the texts handed to the player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksbass {

// Container formats we can be told about by the Content-Type.
enum class Container { Unknown, Mp3, Adts, Ogg };

// "audio/mpeg" -> Mp3 and so on; parameters (";charset=...") and case ignored.
// Unknown means: detect it from the data.
Container ContainerFromContentType(std::string_view contentType);

// The header lines of one response, as received, without the line ends.
struct ResponseHeaders {
    std::string statusLine;            // "HTTP/1.0 200 OK", "ICY 200 OK"
    int code = 0;
    std::vector<std::string> lines;    // "name:value"
    // Of the final response: the redirects followed to it ("301 http://..."), and its address.
    std::vector<std::string> redirects;
    std::string url;

    // The value of the first header of that name (case-insensitive), blanks around it removed.
    std::optional<std::string> Value(std::string_view name) const;
    bool HasIcyHeader() const;
};

// "name:value\0name:value\0\0": each line NUL-terminated, then an empty string.
std::string TagBlock(const std::vector<std::string>& lines);

// A header line as the ICY tag block (kind 4) hands it on: the name in lower case
// and the value without the blanks around it ("Icy-Name:  Jazz " -> "icy-name:Jazz"),
// as HTTP means them (names are case-insensitive, the blanks are no part of the
// value). A line without a colon stays as it is.
std::string IcyTagLine(std::string_view line);

// A decimal number at the start of the text (after blanks), or 0.
uint32_t LeadingNumber(std::string_view text);

// Bytes of a buffer that holds `ms` milliseconds at `kbps` kilobits per second,
// never less than `minBytes` nor more than `maxBytes`.
uint32_t BufferBytes(uint32_t kbps, uint32_t ms, uint32_t minBytes, uint32_t maxBytes);

// The room a paused transfer waits for in a buffer of `limit` bytes before it goes
// on: a fifth. The fill of a paused transfer then rests above four fifths, past the
// 75 % the player waits for, whatever the buffer's size and however little the
// decoder has taken (with a quarter, a buffer just over 8 KiB, 112 kbit/s at 600 ms,
// rested at 75.6 % once the decoder had taken its first 2 KiB, and never more).
uint32_t ResumeRoom(uint32_t limit);

// A measured rate as stations name it: the nearest rate of the ladder encoders
// offer (8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
// or the rate itself above it. 0 stays 0.
uint32_t NominalKbps(uint32_t measuredKbps);

// The wait before reconnect try `attempt` (0 first): `firstMs` doubled per try
// before it, never more than `maxMs`.
uint32_t BackoffMs(uint32_t firstMs, uint32_t attempt, uint32_t maxMs);

// The metadata text built from stream comments, e.g. StreamTitle='Artist - Song';
// Empty when both are empty. A title that holds "';" comes with its length in bytes
// first: StreamTitleLength='9';StreamTitle='Rock';n';';
std::string TitleFromComments(std::string_view artist, std::string_view title);

}  // namespace ksbass
