// What the engine makes of a stream's texts: the server's status line, the ICY
// header lines (station name, bit rate) and the metadata text with the title, each
// reaching the window as a status message. The engine runs one connection on this
// thread against a scripted library that hands out the texts from the input.
//
// Input: byte 0 holds flags, then the status line up to a line feed, header lines up
// to an empty line, and the metadata text. Flag 1: the text is "artist<TAB>title"
// from a stream's comments, made into a metadata text the way the library does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "System.h"
#include "TVAudioUnit.h"

namespace {

constexpr std::uint32_t Handle = 1;

// What the scripted library hands out for the current input.
struct Script {
    std::string status;
    bool sendStatus = false;
    bool opens = true;
    std::optional<std::string> icy;   // a tag block
    std::optional<std::string> meta;  // the latest metadata text
} script;

// The texts as the library hands them out (bass.h, the tag kinds): ICY header lines
// each NUL-terminated, then an empty string; a stream's comments as the metadata
// text "StreamTitle='artist - title';" (or just the one that is there), with the
// title's length in front when it holds the "';" that ends an ICY title.
std::string TagBlock(const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& l : lines) block += l + '\0';
    return block + '\0';
}
std::string TitleFromComments(const std::string& artist, const std::string& title) {
    if (artist.empty() && title.empty()) return {};
    const std::string value = artist.empty() || title.empty() ? artist + title : artist + " - " + title;
    const std::string length =
        value.find("';") == std::string::npos ? "" : "StreamTitleLength='" + std::to_string(value.size()) + "';";
    return length + "StreamTitle='" + value + "';";
}

std::uint32_t GetVersion() { return KSBASS_VERSION; }
int Init(int, std::uint32_t, std::uint32_t, void*, const void*) { return 1; }
int ErrorGetCode() { return KSBASS_OK; }
int SetConfig(std::uint32_t, std::uint32_t) { return 1; }
int SetVolume(std::uint32_t) { return 1; }
std::uint32_t StreamCreateURL(const char*, std::uint32_t, std::uint32_t, KSBASS_DOWNLOADPROC* proc, std::uint32_t user) {
    if (script.sendStatus && proc) proc(script.status.c_str(), 0, user);
    return script.opens ? Handle : 0;
}
// No buffer size known: the engine goes straight on to the texts.
std::uint32_t StreamGetFilePosition(std::uint32_t, std::uint32_t) { return KSBASS_FILEPOS_ERROR; }
int StreamFree(std::uint32_t) { return 1; }
const char* ChannelGetTags(std::uint32_t handle, std::uint32_t tags) {
    if (handle != Handle) __builtin_trap();
    if (tags == KSBASS_TAG_ICY) return script.icy ? script.icy->c_str() : nullptr;
    if (tags == KSBASS_TAG_META) return script.meta ? script.meta->c_str() : nullptr;
    return nullptr;
}
std::uint32_t ChannelSetSync(std::uint32_t, std::uint32_t, std::uint64_t, KSBASS_SYNCPROC*, std::uint32_t) { return 1; }
int ChannelPlay(std::uint32_t, int) { return 1; }

BassApi Scripted() {
    BassApi api;
    KSBASS_CALLS(TVAUDIO_BIND_SHORT_NAMES)
    return api;
}

using Message = std::pair<std::uintptr_t, std::string>;
std::vector<Message> sent;

std::intptr_t Record(sys::WindowHandle, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message != StatusMessage) __builtin_trap();
    // Like the window: a status of an older connection is dropped.
    if (AudioEngine && StatusGeneration(wparam) != AudioEngine->CurrentGeneration()) return 0;
    const std::uintptr_t code = StatusCode(wparam);
    std::string text;
    if (code == StatusStation || code == StatusBitrate || code == StatusTitle || code == StatusServer) {
        const char* p = reinterpret_cast<const char*>(lparam);
        if (!p) __builtin_trap();
        text = p;
    }
    sent.emplace_back(code, std::move(text));
    return 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The title the window should get for a metadata text a server sent, if any: up to
// the first "';". (Our library's length field in front of a comment's title is left
// out of the texts taken as a server's.)
std::optional<std::string> TitleIn(std::string_view text) {
    const std::size_t field = text.find("StreamTitle=");
    if (field == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(std::min(text.size(), field + 13));
    return std::string(value.substr(0, value.find("';")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sys::Handlers handlers;
    handlers.sendMessage = Record;
    handlers.messageBox = [](const sys::MessageBoxRequest&) { __builtin_trap(); };
    sys::SetHandlers(std::move(handlers));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto line = [&rest] {
        const std::size_t lf = rest.find('\n');
        std::string_view l = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    };

    // Texts reach the player as C strings: nothing after a NUL.
    auto text = [](std::string_view t) { return std::string(t.substr(0, t.find('\0'))); };
    script = Script{};
    std::optional<std::string> commentTitle;  // flag 1: the title the comments make
    script.status = text(line());
    script.sendStatus = !(flags & 2);
    script.opens = !(flags & 4);
    std::vector<std::string> lines;
    for (std::string_view l = line(); !l.empty(); l = line()) lines.push_back(text(l));
    if (!lines.empty() || (flags & 8)) script.icy = TagBlock(lines);
    if (flags & 1) {
        const std::size_t tab = rest.find('\t');
        const std::string artist = text(rest.substr(0, tab));
        const std::string title = tab == std::string_view::npos ? std::string() : text(rest.substr(tab + 1));
        script.meta = TitleFromComments(artist, title);
        // Whatever the comments hold, the title comes through whole (below).
        commentTitle = artist.empty() || title.empty() ? artist + title : artist + " - " + title;
        if (script.meta->empty()) script.meta.reset();
        else if (commentTitle->find("';") == std::string::npos && TitleIn(*script.meta) != *commentTitle)
            __builtin_trap();  // and one without "';" reads as a server's would
    } else if (!rest.empty() || (flags & 16)) {
        script.meta = text(rest);
    }
    // A server's text that holds our library's length field is no server's.
    if (rest.find("StreamTitleLength=") != std::string_view::npos) return 0;

    // What the window should see, in order.
    std::vector<Message> want{{StatusConnecting, {}}};
    if (script.sendStatus) want.emplace_back(StatusServer, script.status);
    if (!script.opens) {
        want.emplace_back(StatusUnavailable, std::string());
    } else {
        // Lines that are empty after a NUL end the tag block there.
        for (const std::string& l : lines) {
            if (l.empty()) break;
            if (StartsWith(l, "icy-name:")) want.emplace_back(StatusStation, l.substr(9));
            else if (StartsWith(l, "icy-br:")) want.emplace_back(StatusBitrate, "bitrate: " + l.substr(7));
        }
        if (script.meta && commentTitle) want.emplace_back(StatusTitle, *commentTitle);
        else if (script.meta)
            if (const auto title = TitleIn(*script.meta)) want.emplace_back(StatusTitle, *title);
    }

    sent.clear();
    {
        TVAudio engine(Scripted());
        AudioEngine = &engine;
        engine.Play("http://127.0.0.1/");
        while (engine.PendingWorker()) std::this_thread::yield();  // the worker's last step
        if (sent != want) __builtin_trap();
        if (engine.CurrentStream() != (script.opens ? Handle : 0)) __builtin_trap();

        // Later titles come through the library's callback, stamped with the connection's
        // generation; one of an older connection is dropped.
        sent.clear();
        const std::uint32_t generation = engine.CurrentGeneration();
        const std::string callbackText = text(rest);
        const auto textParam = reinterpret_cast<std::uintptr_t>(callbackText.c_str());
        MetaCallback(KSBASS_SYNC_META, Handle, textParam, generation);
        MetaCallback(KSBASS_SYNC_META, Handle + 1, textParam, generation + 1);
        MetaCallback(KSBASS_SYNC_META, Handle, 0, generation);
        std::vector<Message> later;
        if (const auto title = TitleIn(callbackText)) later.emplace_back(StatusTitle, *title);
        AudioEngine = nullptr;
        if (sent != later) __builtin_trap();
    }
    return 0;
}
