// What the reliability tests share, without Qt: a station catalog of their own on
// disk, several local Icecast servers that each play one station, a seeded plan of
// user actions, and a look at what the output driver wrote.
#pragma once

#include <Servers.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

using namespace std::chrono_literals;

// The output device of this process: the library's file output writes float32 stereo at
// 44100 Hz into a file of its own (one per process, so tests may run side by side).
constexpr int Rate = 44100;
constexpr int Channels = 2;
// Points the library's output at that file (KESTRUNE_BASS_OUTPUT); call before the library opens its device.
std::string UseDiskOutput(const std::string& folder);
const std::string& OutputFile();
// Bytes the driver has written so far.
long long OutputBytes();
// The last `seconds` of output (interleaved), fewer when less was written.
std::vector<float> OutputTail(double seconds);
// Power of `hz` in `samples` (channels mixed), by Goertzel over whole frames; a
// sine of amplitude a gives about a*a/4 whatever the length.
double TonePower(const std::vector<float>& samples, double hz);
// The output's last `seconds` hold `hz` and none of `others`: `hz` carries at least
// a clean tone's share of the energy, each other tone under 1 % of it.
struct ToneCheck {
    bool ok = false;
    std::string detail;  // the powers, for a failure message
};
ToneCheck OnlyTone(double seconds, double hz, const std::vector<double>& others);
// The last `seconds` of output are silent.
bool OutputSilent(double seconds);

// A station catalog in the three resource formats, written to `folder`: genres
// (each with sub-genres) and, for every genre label, the stations listed there.
struct CatalogStation {
    std::string id, name, url, genres, bitrate = "128";
};
struct CatalogGenre {
    std::string name;
    std::vector<std::string> subGenres;
};
struct CatalogListing {
    std::string label;                 // a genre or sub-genre name
    std::vector<std::string> ids;      // station ids, in list order
};
void WriteCatalog(const std::string& folder, const std::vector<CatalogGenre>& genres,
                  const std::vector<CatalogStation>& stations, const std::vector<CatalogListing>& listings);

// A fresh folder under the build's test folder, removed at destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// One station per Icecast server, so that each has its own icy-name: key "mp3"
// plays 440 Hz as "Rapid Radio mp3", and its title always names its mount,
// "mp3 - Song N". A title thread renames every station's song every 1.5 s.
struct IcecastStation {
    std::string key;      // "mp3", "aac", "ogg", "opus"
    std::string name;     // its icy-name
    std::string url;
    double hz = 0;
    std::unique_ptr<testsupport::IcecastServer> server;
};
class IcecastStations {
public:
    ~IcecastStations();
    // Starts one server per key, on the calling thread, which must outlive them;
    // false with Error() set.
    bool Start(const std::vector<std::string>& keys);
    void StartTitleChanges();
    void StopTitleChanges();
    std::vector<IcecastStation>& All() { return stations_; }
    std::string Error() const { return error_; }
    static std::string Title(const std::string& key, int n) { return key + " - Song " + std::to_string(n); }
    // Whether `title` is one of that station's titles.
    static bool Names(const std::string& title, const std::string& key) { return title.rfind(key + " - Song ", 0) == 0; }
    // The key of a station's icy-name ("Rapid Radio mp3" -> "mp3"), "" for other texts.
    static std::string KeyOf(const std::string& name) {
        const std::string prefix = "Rapid Radio ";
        return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : "";
    }
    const IcecastStation& Find(const std::string& key) const;
    // For a failure's message: the last lines of the station's Icecast logs (its
    // answers to the last requests, and why it refused one).
    static std::string LogTail(const IcecastStation& station);

private:
    std::vector<IcecastStation> stations_;
    std::string error_;
    std::jthread titles_;
};

// A status as the window received it.
struct Status {
    std::uintptr_t code;
    std::string text;          // the text for text codes, else the number
    std::string shownStation;  // the station line when it arrived
};

// The checks of a rapid-use run on what the window was sent: no title arrived
// while another station's name was on the station line, and from `lastPlayAt` on
// every name and title was `last`'s. Returns how many titles were checked.
int ExpectNoStaleTitles(const std::vector<Status>& statuses, std::size_t lastPlayAt, const IcecastStation& last);

// One user action of a rapid-use run.
enum class Act { Genre, Station, Play, Stop };
struct Step {
    Act act;
    std::uint32_t pick;   // which genre or row, taken modulo what there is
    int pauseMs;          // time the event loop runs after the action
};
// `count` actions for seed `seed`: mostly short pauses (tens of milliseconds, so a
// run of 1,000 takes about a minute), now and then one long enough for a
// connection to finish and play.
std::vector<Step> MakePlan(std::uint64_t seed, int count, bool withGenres);
// KESTRUNE_RAPID_SEED when set (to repeat a run), else a fresh one.
std::uint64_t RunSeed();
// KESTRUNE_RAPID_ACTIONS when set (a shorter run while looking into a failure), else `count`.
int RunActions(int count);
const char* ActName(Act act);

// The GUI (or window) thread beats, another thread watches: if the beat stops for
// `limit`, the process prints `what` and the last step and aborts, so a deadlock
// fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = 5s);
    ~Watchdog();
    void Beat();
    void Doing(const std::string& what);

private:
    std::chrono::milliseconds limit_;
    std::atomic<std::int64_t> lastBeat_;
    std::mutex mutex_;
    std::string doing_;
    std::jthread thread_;
};

// Whether this build runs under a sanitizer: timing bounds then do not apply.
constexpr bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace reliability
