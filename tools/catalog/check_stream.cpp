// One station through our own audio library, the way the player opens it:
//
//   kestrune-check-stream URL SECONDS
//
// opens URL (no pre-buffering, the server's status line to the download
// callback), buffers to 75 % as the player does, plays SECONDS of it into the
// library's file output (KESTRUNE_BASS_OUTPUT=file:<path>, set by the caller) and
// prints one JSON object on stdout: what the server said, where the stream came
// from, its title, and whether the sound is real audio. check_streams runs one
// of these per station. Exit code 0 when the stream played, 1 when not, 2 on
// wrong use.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bass.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards `statusLines`, so that Status may run on a thread other than main's.
std::mutex statusMutex;
std::vector<std::string> statusLines;

// A length of 0 marks NUL-terminated text; calls with a length or without a buffer are passed
// over. The text is copied, so nothing points into the library's buffer afterwards.
void Status(const void* buffer, uint32_t length, uint32_t) {
    if (!buffer || length != 0) return;
    std::lock_guard lock(statusMutex);
    statusLines.emplace_back(static_cast<const char*>(buffer));
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, 0xE9 would be negative and be
    // taken for a control character. As it is, an escape has six characters and fits the buffer
    // with its NUL.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80) {
            // Station texts come in any 8-bit code: pass each byte as its code point.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Splits a tag block, in which each string ends in NUL and an empty string ends the list. A null
// block gives an empty list.
std::vector<std::string> Lines(const char* block) {
    std::vector<std::string> out;
    for (const char* p = block; p && *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// Returns the first header of that name, ignoring case and trimming blanks. The colon must follow
// the name at once, so "icy-br" does not match "icy-brand: x". An absent header and an empty one
// both give "", and callers that care ask Count.
std::string Value(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& l : lines)
        if (l.size() > name.size() && strncasecmp(l.c_str(), name.c_str(), name.size()) == 0 && l[name.size()] == ':')
        {
            std::string v = l.substr(name.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            return v;
        }
    return "";
}

// Uses the same matching rule as Value, so the two must change together; otherwise main could
// report a value for a header it counts as absent.
int Count(const std::vector<std::string>& lines, const std::string& name) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.size() > name.size() && strncasecmp(l.c_str(), name.c_str(), name.size()) == 0 && l[name.size()] == ':')
            ++n;
    return n;
}

// Takes the text between `StreamTitle='` (13 characters) and the first `';`. Looking for both
// characters keeps apostrophes: `StreamTitle='Don't Go';` gives `Don't Go`. Without an ending, the
// rest of the block is the title.
std::string Title(const char* meta) {
    if (!meta) return "";
    const char* field = std::strstr(meta, "StreamTitle='");
    if (!field) return "";
    std::string rest(field + 13);
    const size_t end = rest.find("';");
    return end == std::string::npos ? rest : rest.substr(0, end);
}

struct Sound {
    double seconds = 0;     // of output looked at
    double sounding = 0;    // of them not silent
    double rms = 0;
    double peak = 0;
    double clipped = 0;     // share of samples at full scale
};

// The file output's float stereo from `fromFrame` on.
Sound Analyze(const char* path, long long fromFrame) {
    Sound s;
    std::ifstream in(path, std::ios::binary);
    if (!in) return s;
    // A frame is 8 bytes: two channels of 4-byte floats. If the file has nothing beyond this
    // point, the result stays all zero.
    in.seekg(fromFrame * 8);
    std::vector<float> samples;
    // The last read usually falls short and fails, yet gcount still tells how much arrived, so the
    // tail is kept. The next read then yields 0 and ends the loop.
    float buf[4096];
    while (in.read(reinterpret_cast<char*>(buf), sizeof buf) || in.gcount() > 0)
        samples.insert(samples.end(), buf, buf + in.gcount() / sizeof(float));
    const size_t frames = samples.size() / 2;
    if (frames == 0) return s;
    // Only whole windows are measured: 1000 frames make two windows, or 0.02 s, and the last 118
    // frames are left out.
    constexpr size_t kWindow = 441;  // 10 ms
    size_t loud = 0, windows = 0, clipped = 0;
    double sum = 0;
    for (size_t at = 0; at + kWindow <= frames; at += kWindow, ++windows) {
        double w = 0;
        for (size_t i = at * 2; i < (at + kWindow) * 2; ++i) {
            const double v = samples[i];
            w += v * v;
            s.peak = std::max(s.peak, std::fabs(v));
            if (std::fabs(v) >= 0.999) ++clipped;
        }
        sum += w;
        // Silence is judged by the RMS of a window, not by single samples, since a loud wave
        // passes through zero too. 0.001 is -60 dBFS.
        if (std::sqrt(w / (kWindow * 2)) > 0.001) ++loud;
    }
    // The 44100 here must stay equal to the rate given to BASS_Init, or the durations come out
    // wrong.
    s.seconds = static_cast<double>(windows * kWindow) / 44100;
    s.sounding = static_cast<double>(loud * kWindow) / 44100;
    s.rms = windows ? std::sqrt(sum / static_cast<double>(windows * kWindow * 2)) : 0;
    s.clipped = samples.empty() ? 0 : static_cast<double>(clipped) / static_cast<double>(samples.size());
    return s;
}

// Opens the file at its end, so the position is its size; a torn last frame is rounded away. A
// file that cannot be opened counts as 0 frames.
long long FileFrames(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long long>(in.tellg()) / 8 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL SECONDS\n", argv[0]);
        return 2;
    }
    const char* output = std::getenv("KESTRUNE_BASS_OUTPUT");
    const double seconds = std::atof(argv[2]);
    if (!output || std::strncmp(output, "file:", 5) != 0 || !output[5] || seconds <= 0) {
        std::fprintf(stderr, "%s: needs KESTRUNE_BASS_OUTPUT=file:<path> and SECONDS > 0\n", argv[0]);
        return 2;
    }
    const char* disk = output + 5;
    if (!BASS_Init(-1, 44100, 0, 0, nullptr)) {
        std::printf("{\"error\": %d, \"stage\": \"device\"}\n", BASS_ErrorGetCode());
        return 1;
    }
    BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT, 0);   // one connection: what the station does now
    const auto start = Clock::now();
    const uint32_t h = BASS_StreamCreateURL(argv[1], 0, KSBASS_STREAM_STATUS, &Status, 0);
    const int error = h ? KSBASS_OK : BASS_ErrorGetCode();
    const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::string out = "{";
    out += "\"error\": " + std::to_string(error);
    out += ", \"open_seconds\": " + std::to_string(openSeconds);
    {
        std::lock_guard lock(statusMutex);
        out += ", \"status\": " + Json(statusLines.empty() ? "" : statusLines.back());
    }
    if (!h) {
        std::printf("%s}\n", out.c_str());
        return 1;
    }
    const std::vector<std::string> http = Lines(BASS_ChannelGetTags(h, KSBASS_TAG_HTTP));
    const std::vector<std::string> icy = Lines(BASS_ChannelGetTags(h, KSBASS_TAG_ICY));
    const std::vector<std::string> where = Lines(BASS_ChannelGetTags(h, KSBASS_TAG_LOCATION));
    out += ", \"content_type\": " + Json(Value(http, "content-type"));
    out += ", \"icy_name\": " + (Count(icy, "icy-name") ? Json(Value(icy, "icy-name")) : "null");
    out += ", \"icy_br\": " + (Count(icy, "icy-br") ? Json(Value(icy, "icy-br")) : "null");
    out += ", \"icy_br_lines\": " + std::to_string(Count(icy, "icy-br"));
    out += ", \"redirects\": [";
    std::string url;
    bool first = true;
    for (const std::string& w : where) {
        if (w.rfind("redirect:", 0) == 0) {
            out += (first ? "" : ", ") + Json(w.substr(9));
            first = false;
        } else if (w.rfind("url:", 0) == 0) {
            url = w.substr(4);
        }
    }
    out += "], \"url\": " + Json(url);

    // The player's buffering: to the first fill above 75 %, or until END fails.
    bool buffered = false;
    while (Clock::now() - start < std::chrono::seconds(15)) {
        const uint32_t end = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END);
        if (end == KSBASS_FILEPOS_ERROR || end == 0) break;
        const uint32_t fill = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) -
                              BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE);
        if (uint64_t{fill} * 100 / end > 75) {
            buffered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out += std::string(", \"buffered\": ") + (buffered ? "true" : "false");
    const long long playFrame = FileFrames(disk);
    BASS_ChannelPlay(h, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const char* meta = BASS_ChannelGetTags(h, KSBASS_TAG_META);
    out += ", \"title\": " + (meta ? Json(Title(meta)) : "null");
    // The stream's own rate as the decoder reads it, settled after these seconds.
    const char* own = BASS_ChannelGetTags(h, KSBASS_TAG_BITRATE);
    out += ", \"stream_br\": " + (own ? Json(own) : "null");
    out += ", \"ended\": " + std::string(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR
                                             ? "true" : "false");
    BASS_StreamFree(h);
    const Sound s = Analyze(disk, playFrame);
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  ", \"sound\": {\"seconds\": %.2f, \"sounding\": %.2f, \"rms\": %.4f, \"peak\": %.4f, \"clipped\": %.4f}",
                  s.seconds, s.sounding, s.rms, s.peak, s.clipped);
    out += figures;
    std::printf("%s}\n", out.c_str());
    return 0;
}
