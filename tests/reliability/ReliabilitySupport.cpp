/*
 * Feeds rapid-use runs with stations, catalogs and random actions, then judges from the output
 * file and the received statuses whether the right station was heard and shown. UseDiskOutput must
 * come first, since it sets the one process-wide path from which OutputBytes, OutputTail and the
 * tone and silence checks read. Start must finish before StartTitleChanges, because the title
 * thread walks the station list without a lock until it is joined. MakePlan turns a seed into
 * repeatable steps, and ExpectNoStaleTitles compares what arrived with the station line. Meanwhile
 * Watchdog aborts the process when the beats stop.
 */
#include "ReliabilitySupport.h"

#include <OutputFiles.h>
#include <TVAudioUnit.h>
#include <Tone.h>

#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace reliability {
namespace {

// A crash in a rapid-use run (a fault of the engine, the library or a decoder under
// it) prints the stack of the thread that crashed before the process dies as it
// would have: the run is hard to repeat, and CI keeps no core files.
extern "C" void PrintStackAndDie(int sig) {
    // A signal handler may not allocate or take stdio locks, so the text goes out by write() from
    // a static array. The size less one leaves out the terminating zero.
    static constexpr char head[] = "\n*** fatal signal; the stack of the thread that took it:\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, head, sizeof head - 1);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // With the default action back in place, the repeated signal ends the process with the same
    // signal status as the original crash.
    signal(sig, SIG_DFL);
    raise(sig);
}

// The sanitizer builds report crashes better themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
const bool stackOnCrash = [] {
    // This runs during static initialization, before main, so no test has to install the handlers
    // itself.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, &PrintStackAndDie);
    return true;
}();
#endif

}  // namespace

namespace {

std::string& OutputPath() {
    static std::string path;
    return path;
}

// Steady time, so a change of the wall clock can neither trip the watchdog nor hide a hang.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Serialized text: "s:" length ";" text ";" and "k:" length ";" key ";".
std::string Token(char kind, const std::string& text) {
    // The length counts bytes, not characters: kind 'k' and "Alpha" give "k:5;Alpha;".
    return std::string(1, kind) + ":" + std::to_string(text.size()) + ";" + text + ";";
}

// The indexes are written as text keys, and the count is of pairs: {"mp3", "aac"} gives
// "a:2;k:1;0;s:3;mp3;k:1;1;s:3;aac;".
std::string List(const std::vector<std::string>& items) {
    std::string out = "a:" + std::to_string(items.size()) + ";";
    for (std::size_t i = 0; i < items.size(); ++i) out += Token('k', std::to_string(i)) + Token('s', items[i]);
    return out;
}

// One pass over the input, so the ampersands of inserted entities are not escaped again. Quotes
// stay as they are, which is enough for element content but not for attributes.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Binary mode keeps the bytes as built, including "\r\n". The stream closes on return, so a reader
// can open the file right afterwards.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

std::string UseDiskOutput(const std::string& folder) {
    // This call also constructs the static string before atexit registers the handler below. Exit
    // work runs in reverse order, so the handler still finds the path alive.
    OutputPath() = testsupport::ProcessOutputFile(folder, "output");
    // What was played stays for a look only when a test failed.
    static const bool registered = std::atexit([] { testsupport::KeepOutputIfFailed(OutputPath(), "output"); }) == 0;
    (void)registered;
    ::setenv("KESTRUNE_BASS_OUTPUT", ("file:" + OutputPath()).c_str(), 1);
    return OutputPath();
}

const std::string& OutputFile() { return OutputPath(); }

long long OutputBytes() {
    std::error_code ec;
    // The error_code form makes a file that does not exist yet count as 0 bytes instead of
    // throwing.
    const auto size = std::filesystem::file_size(OutputPath(), ec);
    return ec ? 0 : static_cast<long long>(size);
}

std::vector<float> OutputTail(double seconds) {
    std::ifstream in(OutputPath(), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff frameBytes = Channels * sizeof(float);
    // Opened at the end, tellg() is the file size. The driver may be in the middle of a write, so
    // the size is rounded down to whole 8-byte frames: 1,003 bytes become 1,000. Without this,
    // left and right could swap or samples could be split.
    const std::streamoff size = in.tellg() / frameBytes * frameBytes;
    const std::streamoff want = static_cast<std::streamoff>(seconds * Rate) * frameBytes;
    // Both values are multiples of a frame, so reading starts on a left sample. One second wants
    // 352,800 bytes; a shorter file is read from its start.
    const std::streamoff from = size > want ? size - want : 0;
    std::vector<float> samples(static_cast<std::size_t>((size - from) / static_cast<std::streamoff>(sizeof(float))));
    in.seekg(from);
    in.read(reinterpret_cast<char*>(samples.data()), size - from);
    return samples;
}

double TonePower(const std::vector<float>& samples, double hz) {
    const std::size_t frames = samples.size() / Channels;
    // Without this, the division by n * n at the end would be 0 / 0.
    if (frames == 0) return 0;
    const double w = 2 * std::numbers::pi * hz / Rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double x = 0;
        for (int c = 0; c < Channels; ++c) x += samples[f * Channels + c];
        x /= Channels;
        // The Goertzel recurrence: two state values carry the whole history, so one frequency is
        // measured without a full transform.
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The last two states give the real and imaginary parts of the sum at this frequency. Dividing
    // by n squared removes the length: amplitude 0.5 gives about 0.0625.
    const double re = s1 - s2 * std::cos(w);
    const double im = s2 * std::sin(w);
    const double n = static_cast<double>(frames);
    return (re * re + im * im) / (n * n);
}

ToneCheck OnlyTone(double seconds, double hz, const std::vector<double>& others) {
    const std::vector<float> tail = OutputTail(seconds);
    ToneCheck check;
    std::ostringstream detail;
    const std::size_t frames = tail.size() / Channels;
    // A tenth may be missing, so one second needs about 39,690 frames. Less is a failure with its
    // own message, as ok is still false.
    if (frames < static_cast<std::size_t>(seconds * Rate * 0.9)) {
        check.detail = "only " + std::to_string(frames) + " frames of output";
        return check;
    }
    double meanSquare = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double x = 0;
        // The channels are averaged just as in TonePower; otherwise the two powers could not be
        // compared.
        for (int c = 0; c < Channels; ++c) x += tail[f * Channels + c];
        x /= Channels;
        meanSquare += x * x;
    }
    meanSquare /= static_cast<double>(frames);
    const double power = TonePower(tail, hz);
    // A clean sine puts half its mean square into this measure.
    check.ok = meanSquare > 1e-6 && power > 0.35 * meanSquare;
    detail << hz << " Hz: " << power << " of mean square " << meanSquare;
    for (double other : others) {
        // The caller may pass the full list of tones. The comparison is exact, so hz must be the
        // same double as its entry in the list.
        if (other == hz) continue;
        const double p = TonePower(tail, other);
        detail << "; " << other << " Hz: " << p;
        // One percent of the power is a tenth of the amplitude. The loop goes on after a failure
        // so that the message lists the other tones too.
        if (p > 0.01 * power) check.ok = false;
    }
    check.detail = detail.str();
    return check;
}

bool OutputSilent(double seconds) {
    const std::vector<float> tail = OutputTail(seconds);
    // The length check comes first so that missing output does not pass as silence.
    return tail.size() / Channels >= static_cast<std::size_t>(seconds * Rate * 0.9) &&
           testsupport::LastNonSilent(tail, Channels) < 0;
}

void WriteCatalog(const std::string& folder, const std::vector<CatalogGenre>& genres,
                  const std::vector<CatalogStation>& stations, const std::vector<CatalogListing>& listings) {
    // A genre without sub-genres would be an empty array, which the reader drops.
    std::string tree = "a:" + std::to_string(genres.size()) + ";";
    // Each key is followed by a nested array: "Alpha" with the sub-genre "Alpha One" adds
    // "k:5;Alpha;a:1;k:1;0;s:9;Alpha One;".
    for (const CatalogGenre& g : genres) tree += Token('k', g.name) + List(g.subGenres);
    WriteFile(folder + "/GETGENRES", tree);

    std::string xml = "<?xml version=\"1.0\"?>\r\n<root>\r\n";
    for (const CatalogStation& s : stations) {
        // An XML name cannot begin with a digit, so the prefix allows ids such as "1". The id is
        // not escaped here and must consist of characters legal in a name.
        xml += "\t<id_" + s.id + ">\r\n";
        const std::pair<const char*, std::string> fields[] = {
            {"station", s.name}, {"bitrate", s.bitrate}, {"stationid", s.id}, {"genres", s.genres}, {"url", s.url}};
        for (const auto& [field, value] : fields)
            xml += std::string("\t\t<") + field + ">" + XmlEscape(value) + "</" + field + ">\r\n";
        xml += "\t</id_" + s.id + ">\r\n";
    }
    xml += "</root>";
    WriteFile(folder + "/GETALLSTATIONS", xml);

    std::string index = "a:" + std::to_string(listings.size()) + ";";
    // Ids are written without a check against the stations, in the order in which the list is to
    // show them.
    for (const CatalogListing& l : listings) index += Token('k', l.label) + List(l.ids);
    WriteFile(folder + "/GETALLSTATIONSIDS", index);
}

TempFolder::TempFolder(const std::string& name) {
    // The process id keeps test processes that run side by side apart. Leftovers under a reused id
    // are removed first.
    path_ = std::string(RELIABILITY_OUTPUT_DIR) + "/" + name + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    // An exception leaving a destructor would end the process, so a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The title thread calls into the servers, so it is joined before they are destroyed.
IcecastStations::~IcecastStations() { StopTitleChanges(); }

bool IcecastStations::Start(const std::vector<std::string>& keys) {
    stations_.clear();
    for (const std::string& key : keys) {
        IcecastStation s;
        s.key = key;
        s.name = "Rapid Radio " + key;
        s.hz = testsupport::IcecastServer::ToneHz(key);
        s.server = std::make_unique<testsupport::IcecastServer>();
        stations_.push_back(std::move(s));
    }
    // One after the other, from this thread: a harness ends with the thread that
    // started it (the kernel's parent-death signal follows the thread).
    for (IcecastStation& s : stations_) {
        testsupport::IcecastOptions o;
        o.mounts = {s.key};
        o.stationName = s.name;
        o.genre = "Rapid";
        // Number 0 is the title before any change; the title thread counts on from 1.
        o.title = Title(s.key, 0);
        // A failure does not end the loop, so the error text names each key that did not start.
        if (!s.server->Start(o)) error_ += s.key + ": " + s.server->Error() + "; ";
        s.url = s.server->Url(s.key);
    }
    return error_.empty();
}

// The reference points into stations_ and holds until the next Start. An unknown key throws, so
// callers rule out keys without a server first.
const IcecastStation& IcecastStations::Find(const std::string& key) const {
    for (const IcecastStation& s : stations_)
        if (s.key == key) return s;
    throw std::out_of_range("no station " + key);
}

std::string IcecastStations::LogTail(const IcecastStation& station) {
    const std::string info = station.server->Info();
    const std::string key = "\"dir\": \"";
    const std::size_t at = info.find(key);
    if (at == std::string::npos) return "(no log folder in " + info + ")";
    // The value runs from just after the opening quote to the next quote.
    const std::string dir = info.substr(at + key.size(), info.find('"', at + key.size()) - at - key.size());
    std::string out;
    for (const auto& [file, lines] : {std::pair{"access.log", 8}, std::pair{"error.log", 12}}) {
        std::ifstream in(dir + "/" + file);
        std::vector<std::string> all;
        // The harness's own requests (title changes, status) say nothing here.
        for (std::string line; std::getline(in, line);)
            if (line.find("admin") == std::string::npos && line.find("Python-urllib") == std::string::npos)
                all.push_back(line);
        out += std::string("--- ") + file + ", last lines:\n";
        // The size is compared before subtracting, because an unsigned difference would wrap on a
        // short log. With 20 lines and a limit of 8, output starts at index 12.
        for (std::size_t i = all.size() > std::size_t(lines) ? all.size() - lines : 0; i < all.size(); ++i)
            out += all[i] + "\n";
    }
    return out;
}

int ExpectNoStaleTitles(const std::vector<Status>& statuses, std::size_t lastPlayAt, const IcecastStation& last) {
    int checked = 0;
    for (const Status& st : statuses) {
        if (st.code != StatusTitle) continue;
        // This uses the station line saved when the title arrived, not the present one. "aac -
        // Song 3" saved with "Rapid Radio mp3" fails.
        const std::string shown = IcecastStations::KeyOf(st.shownStation);
        if (shown.empty()) continue;  // "connecting...", a percentage: no station named yet
        ++checked;
        EXPECT_TRUE(IcecastStations::Names(st.text, shown)) << "title \"" << st.text << "\" under " << st.shownStation;
    }
    // lastPlayAt is the number of statuses before the last Play, hence the index of the first one
    // after it. This pass also catches an old station whose name and title agree with each other,
    // which the first pass accepts.
    for (std::size_t i = lastPlayAt; i < statuses.size(); ++i) {
        const Status& st = statuses[i];
        if (st.code == StatusStation) {
            EXPECT_EQ(st.text, last.name);
        } else if (st.code == StatusTitle) {
            EXPECT_TRUE(IcecastStations::Names(st.text, last.key)) << st.text;
        }
    }
    return checked;
}

void IcecastStations::StartTitleChanges() {
    titles_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        for (int n = 1; !stop.stop_requested(); ++n) {
            {
                std::unique_lock lock(m);
                // The predicate stays false, so the wait ends by timeout or by a stop request,
                // which wakes it at once. Nobody else notifies, so a local mutex and condition
                // variable are enough.
                cv.wait_for(lock, stop, 1500ms, [] { return false; });
            }
            // Keeps a stop during the wait from sending one more round of titles.
            if (stop.stop_requested()) return;
            for (IcecastStation& s : stations_) s.server->SetTitle(s.key, Title(s.key, n));
        }
    });
}

void IcecastStations::StopTitleChanges() {
    // Not joinable means never started or already stopped, so a test may stop the changes and the
    // destructor may call this again.
    if (titles_.joinable()) {
        titles_.request_stop();
        titles_.join();
    }
}

std::vector<Step> MakePlan(std::uint64_t seed, int count, bool withGenres) {
    // The same seed repeats a plan only while the draws keep their number and order. The
    // distributions are implementation-defined, so another standard library may give another plan.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::uint32_t> pick;
    std::uniform_int_distribution<int> shortPause(0, 80), longPause(400, 1400);
    std::vector<Step> plan;
    plan.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // With genres the shares are 12, 33, 35 and 20 percent for Genre, Station, Play and Stop;
        // without them 40, 40 and 20 for the last three. A draw of 10 is a Genre in the first case
        // and a Station in the second.
        const int p = percent(rng);
        Act act;
        if (withGenres)
            act = p < 12 ? Act::Genre : p < 45 ? Act::Station : p < 80 ? Act::Play : Act::Stop;
        else
            act = p < 40 ? Act::Station : p < 80 ? Act::Play : Act::Stop;
        // Two in a hundred pauses are long. The average is 0.98 * 40 + 0.02 * 900, about 57 ms, so
        // 1,000 steps pause for about 57 s.
        const int pause = percent(rng) < 2 ? longPause(rng) : shortPause(rng);
        plan.push_back({act, pick(rng), pause});
    }
    return plan;
}

std::uint64_t RunSeed() {
    // An empty variable counts as unset. Base 0 also accepts hexadecimal with 0x.
    if (const char* env = std::getenv("KESTRUNE_RAPID_SEED"); env && *env) return std::strtoull(env, nullptr, 0);
    std::random_device device;
    // Each draw gives 32 bits; two fill the 64-bit seed.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

int RunActions(int count) {
    // Values below 3 are ignored, since the rapid-use test takes three off for its closing steps
    // and a negative count would make MakePlan throw.
    if (const char* env = std::getenv("KESTRUNE_RAPID_ACTIONS"); env && std::atoi(env) >= 3) return std::atoi(env);
    return count;
}

const char* ActName(Act act) {
    switch (act) {
    case Act::Genre: return "genre";
    case Act::Station: return "station";
    case Act::Play: return "play";
    case Act::Stop: return "stop";
    }
    return "?";
}

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), lastBeat_(NowNs()) {
    // The thread starts in the body, when the members it reads have been constructed. The first
    // limit counts from construction, before any Beat.
    thread_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::int64_t lastCheck = NowNs();
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(m);
                cv.wait_for(lock, stop, 100ms, [] { return false; });
            }
            if (stop.stop_requested()) return;
            // A watchdog that woke far too late was held up with the whole process (a
            // machine out of memory, a stopped process): that time is no fault of the
            // window thread's, so it is not counted against it.
            const std::int64_t now = NowNs();
            // The delay beyond the planned 100 ms: waking after 3,100 ms gives 3,000 ms, and the
            // last beat is then moved forward by that much.
            const std::int64_t late = now - lastCheck - std::chrono::nanoseconds(100ms).count();
            lastCheck = now;
            // Adding, rather than storing, keeps a beat that arrives at the same moment. The sum
            // may lie in the future; the silence is then negative and stays under the limit.
            if (late > std::chrono::nanoseconds(1s).count()) lastBeat_.fetch_add(late);
            const auto silent = std::chrono::nanoseconds(now - lastBeat_.load());
            if (silent > limit_) {
                std::lock_guard lock(mutex_);
                std::fprintf(stderr, "watchdog: the window thread has not run for %lld ms; last: %s\n",
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()),
                             doing_.c_str());
                std::fflush(stderr);
                // SIGABRT is raised on this thread, so a stack printed by the crash handler is the
                // watchdog's, and the line above is what tells where the window thread was. Exit
                // handlers do not run.
                std::abort();
            }
        }
    });
}

Watchdog::~Watchdog() {
    // The stop request interrupts the 100 ms wait, so the join does not have to sit it out.
    thread_.request_stop();
    thread_.join();
}

// An atomic store without the mutex, so beating cannot block the watched thread.
void Watchdog::Beat() { lastBeat_.store(NowNs()); }

// Sets the text for the abort message only; it does not count as a beat. The lock keeps the
// watchdog from reading a half-changed string.
void Watchdog::Doing(const std::string& what) {
    std::lock_guard lock(mutex_);
    doing_ = what;
}

}  // namespace reliability
