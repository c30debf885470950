// A stream server's header block, line by line as the transfer receives it, and
// what the library makes of it: the interval, the container, the bit rate and the
// tag blocks the player walks. Lines end at line feeds; a status line starts a new
// response, as after a redirect or an interim reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Framing.h"
#include "StreamInfo.h"

namespace {

using namespace ksbass;

// Walks a tag block the way the player does: NUL-terminated texts up to an empty one.
std::vector<std::string> Entries(const std::string& block) {
    std::vector<std::string> entries;
    for (const char* tag = block.c_str(); *tag; tag += std::strlen(tag) + 1) {
        // Every step must stay inside the block, including its final NUL.
        if (tag < block.c_str() || tag >= block.c_str() + block.size()) __builtin_trap();
        entries.emplace_back(tag);
    }
    return entries;
}

void Response(const ResponseHeaders& r) {
    (void)LeadingNumber(r.Value("icy-metaint").value_or(""));
    (void)ContainerFromContentType(r.Value("content-type").value_or(""));
    const std::uint32_t kbps = LeadingNumber(r.Value("icy-br").value_or(""));
    const std::uint32_t bytes = BufferBytes(kbps, 600, 16384, 64u << 20);
    if (bytes < 16384 || bytes > (64u << 20)) __builtin_trap();

    if (const auto value = r.Value("icy-name")) {
        bool inside = false;
        for (const std::string& line : r.lines) inside = inside || line.find(*value) != std::string::npos;
        if (!inside) __builtin_trap();
    }

    std::vector<std::string> all{r.statusLine};
    all.insert(all.end(), r.lines.begin(), r.lines.end());
    const std::string block = TagBlock(r.HasIcyHeader() ? r.lines : all);
    const std::vector<std::string> entries = Entries(block);
    // Lines come back one for one, unless one holds a NUL of its own (or is the
    // empty status line of a block that had none), which ends or splits an entry.
    // The player's form of each line: a name in lower case with a colon and no blank
    // after it, and a value with no blank around it, from the line's own bytes.
    for (const std::string& line : r.lines) {
        const std::string tag = IcyTagLine(line);
        const size_t colon = tag.find(':');
        if (colon == std::string::npos) {
            if (tag != line) __builtin_trap();
            continue;
        }
        for (size_t i = 0; i < colon; ++i)
            if (tag[i] >= 'A' && tag[i] <= 'Z') __builtin_trap();
        const std::string value = tag.substr(colon + 1);
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                               value.back() == '\t'))
            __builtin_trap();
        if (line.find(value) == std::string::npos || tag.size() > line.size()) __builtin_trap();
    }
    const std::vector<std::string>& lines = r.HasIcyHeader() ? r.lines : all;
    for (const std::string& line : lines)
        if (line.empty() || line.find('\0') != std::string::npos) return;
    if (entries != lines) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    ResponseHeaders current;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string line(rest.substr(0, lf));
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0 || line.rfind("ICY ", 0) == 0) {
            current = ResponseHeaders{};
            const std::size_t blank = line.find(' ');
            current.code = blank == std::string::npos
                               ? 0
                               : static_cast<int>(LeadingNumber(std::string_view(line).substr(blank + 1)));
            current.statusLine = std::move(line);
        } else if (!line.empty()) {
            current.lines.push_back(std::move(line));
        } else {
            Response(current);
        }
    }
    Response(current);

    // The title made from a stream's comments (Ogg, for one) when it sends no ICY blocks.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t half = all.find('\t');
    const std::string_view artist = all.substr(0, half);
    const std::string_view title = half == std::string_view::npos ? std::string_view() : all.substr(half + 1);
    const std::string text = TitleFromComments(artist, title);
    if (text.empty() != (artist.empty() && title.empty())) __builtin_trap();

    // The ADTS rate probe over the input in slices of its first byte's size: bounded
    // state, a rate only from frames it confirmed.
    if (size > 0) {
        AdtsRateProbe probe;
        const size_t slice = data[0] % 64 + 1;
        for (size_t at = 0; at < size && !probe.Done(); at += slice) probe.Feed(data + at, std::min(slice, size - at));
        if (probe.Kbps() > 0 && probe.Seconds() <= 0) __builtin_trap();
    }
    return 0;
}
