/*
 * Turns response headers and rates into what the stream code works with: a container, tag texts,
 * buffer sizes and waits. The functions keep no state and depend only on their arguments, so they
 * need no lock and no order of calls. Header handling rests on two local helpers, one lowering
 * case and one stripping blanks, so that names compare equal however a server writes them.
 */
#include "StreamInfo.h"

#include <algorithm>
#include <cctype>

namespace ksbass {
namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Container ContainerFromContentType(std::string_view contentType) {
    // Without a semicolon, find gives npos and substr takes the whole text. "Audio/MPEG ; x=y"
    // becomes "audio/mpeg".
    std::string type = Lower(Trim(contentType.substr(0, contentType.find(';'))));
    if (type == "audio/mpeg" || type == "audio/mp3" || type == "audio/mpeg3" || type == "audio/x-mpeg" ||
        type == "audio/x-mp3" || type == "audio/mpg")
        return Container::Mp3;
    if (type == "audio/aac" || type == "audio/aacp" || type == "audio/x-aac" || type == "audio/x-aacp" ||
        type == "audio/adts")
        return Container::Adts;
    if (type == "application/ogg" || type == "audio/ogg" || type == "audio/x-ogg" || type == "audio/opus" ||
        type == "audio/vorbis" || type == "application/x-ogg")
        return Container::Ogg;
    return Container::Unknown;
}

std::optional<std::string> ResponseHeaders::Value(std::string_view name) const {
    const std::string want = Lower(name);
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (Lower(Trim(std::string_view(line).substr(0, colon))) == want)
            return std::string(Trim(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

bool ResponseHeaders::HasIcyHeader() const {
    // substr shortens itself on lines under four characters, so these simply don't match.
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return Lower(std::string_view(l).substr(0, 4)) == "icy-"; });
}

std::string TagBlock(const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& line : lines) {
        block += line;
        block += '\0';
    }
    block += '\0';
    return block;
}

std::string IcyTagLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    // Only the first colon splits the line, so a value such as an address keeps its own colons.
    return Lower(Trim(line.substr(0, colon))) + ":" + std::string(Trim(line.substr(colon + 1)));
}

uint32_t LeadingNumber(std::string_view text) {
    text = Trim(text);
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so n stays far below the 64-bit limit; a number too big for 32
        // bits gives 0, not a truncated value.
        if (n > 0xFFFFFFFFu) return 0;
    }
    return static_cast<uint32_t>(n);
}

uint32_t BufferBytes(uint32_t kbps, uint32_t ms, uint32_t minBytes, uint32_t maxBytes) {
    // Multiplies before dividing to keep precision: 112 kbit/s for 600 ms is 14000 * 600 / 1000 =
    // 8400 bytes. The clamp needs minBytes <= maxBytes.
    const uint64_t bytes = uint64_t{kbps} * 1000 / 8 * ms / 1000;
    return static_cast<uint32_t>(std::clamp<uint64_t>(bytes, minBytes, maxBytes));
}

// Limits below 5 would divide to 0, so at least one byte is required.
uint32_t ResumeRoom(uint32_t limit) { return std::max<uint32_t>(limit / 5, 1); }

uint32_t NominalKbps(uint32_t measuredKbps) {
    static constexpr uint32_t kLadder[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    // Rates up to 352 still round down to 320; 353 is returned unchanged.
    if (measuredKbps == 0 || measuredKbps > 352) return measuredKbps;
    uint32_t best = kLadder[0];
    for (uint32_t rate : kLadder) {
        const uint32_t d = rate > measuredKbps ? rate - measuredKbps : measuredKbps - rate;
        const uint32_t bestD = best > measuredKbps ? best - measuredKbps : measuredKbps - best;
        // Strictly nearer, so a tie keeps the lower rate: 120 gives 112, not 128.
        if (d < bestD) best = rate;
    }
    return best;
}

uint32_t BackoffMs(uint32_t firstMs, uint32_t attempt, uint32_t maxMs) {
    uint64_t ms = firstMs;
    // Stopping once maxMs is reached keeps the doubling from overflowing, however large attempt
    // is. From 1000 with a maximum of 15000, attempt 4 reaches 16000 and is cut to 15000.
    for (uint32_t i = 0; i < attempt && ms < maxMs; ++i) ms *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, maxMs));
}

std::string TitleFromComments(std::string_view artist, std::string_view title) {
    if (artist.empty() && title.empty()) return {};
    std::string value;
    if (!artist.empty() && !title.empty()) {
        value += artist;
        value += " - ";
        value += title;
    } else {
        value += artist.empty() ? title : artist;
    }
    // A comment has its own length and may hold anything. Where it holds the "';"
    // that ends a title in an ICY text, the length goes in front, so the player
    // reads it whole; every other text is what an ICY server would send.
    std::string text;
    // The length counts the bytes of the joined value, separator included: "A - B';C" gives 8.
    if (value.find("';") != std::string::npos) text = "StreamTitleLength='" + std::to_string(value.size()) + "';";
    return text + "StreamTitle='" + value + "';";
}

}  // namespace ksbass
