// A scripted stand-in for the audio library and a recording stand-in for the window.
//
// Both write into one log, in the order things happen: library calls as
// "StreamFree(0)", statuses the window receives as "> connecting", "> buffering 75",
// "> station[ Jazz Radio]". Every member is safe to use from any thread.
#pragma once

#include <TVAudioUnit.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

// One pass of the buffering loop as the library reports it.
struct Positions {
    std::uint32_t end, download, decode;
};

// How the library behaves for one address. An address without a script cannot be opened.
struct StreamScript {
    bool opens = true;                       // false: create fails (returns 0)
    bool block = false;                      // create waits until Release(url)
    std::vector<std::string> statusLines;    // handed to the download callback during create
    std::vector<Positions> passes;           // after the last one, the end query fails
    std::optional<std::vector<std::string>> icy;  // nullopt: no ICY tags (null)
    std::optional<std::string> meta;         // nullopt: no metadata (null)
};

struct Box {
    sys::WindowHandle owner;
    std::string text, caption;
    sys::BoxIcon icon;
    bool operator==(const Box&) const = default;
};

// Thrown by the recording exitProcess handler.
struct ProcessExit {
    int code;
};

// Forgets everything, installs the recording system handlers.
void Reset();
// Forgets what was logged, keeps the scripts and the streams.
void ClearLog();
BassApi Api();

// Scripting.
void SetVersion(std::uint32_t version);
void SetInitResult(int result, int errorCode);
void Script(const std::string& url, StreamScript script);
// Lets a create that blocks on `url` go on (also one that has not started yet).
void Release(const std::string& url);
void ReleaseAll();
// While set, a status with this code blocks its sender (after being logged) until
// ReleaseSends(); HeldSends() counts the senders that have blocked so far.
void HoldSends(std::uintptr_t code);
void ReleaseSends();
int HeldSends();

// Reading back.
std::vector<std::string> Log();         // also notes such as "# blocked(url)", "# created(url)=100"
std::vector<std::string> Sequence();    // calls and statuses, without the notes
std::vector<std::string> Calls();       // library calls only
std::vector<std::string> Statuses();    // the "> " entries only, without the prefix
std::vector<Box> Boxes();
std::vector<sys::WindowHandle> SendTargets();
std::vector<std::uint32_t> Created(const std::string& url);  // handles, in order
std::set<std::uint32_t> Live();          // created and not freed
std::set<std::uint32_t> Playing();       // played and not freed
int DoubleFrees();
KSBASS_DOWNLOADPROC* LastDownloadProc();
KSBASS_SYNCPROC* SyncProc(std::uint32_t handle);  // null when none was set
std::string Url(std::uint32_t handle);

// Waits (generously) until `done` holds, re-checking after every change; false on timeout.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30));
bool Logged(const std::string& entry);

}  // namespace fake
