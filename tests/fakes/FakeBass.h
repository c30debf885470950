// A scripted stand-in for the audio library, for every test that drives the engine
// without sound or network: the engine's own tests and the window's.
//
// Each address has a script that says how its stream opens, fills and what tags it
// has. Every call is logged in the order it happens ("StreamFree(0)",
// "ChannelPlay(100,0)"), with notes such as "# blocked(url)" and "# created(url)=100".
// Tests without the real window add the recording window (FakeWindow.h), which writes
// the statuses it receives into the same log. Every member is safe to use from any
// thread.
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
    bool block = false;                      // create waits until Release(url), or its cancel
    // Like the library, an opening whose user word is 1..KSBASS_CONFIG_NET_CANCEL_UPTO
    // fails (returns 0, "# cancelled(url)"), one that waits at once when the value
    // reaches it. false: an opening that had already got its stream when the cancel
    // came, and returns it all the same.
    bool cancellable = true;
    std::vector<std::string> statusLines;    // handed to the download callback during create
    std::vector<Positions> passes;           // after the last one, the end query fails
    std::optional<std::vector<std::string>> icy;  // nullopt: no ICY tags (null)
    std::optional<std::string> meta;         // nullopt: no metadata (null)
    std::optional<std::string> bitrate;      // KSBASS_TAG_BITRATE, the decoder's rate; nullopt: null
    // Run by ChannelGetTags(kind) on the caller's thread once the pointer it returns
    // is chosen, with no lock of the fake held.
    std::function<void(std::uint32_t kind)> afterTags;
};

// Forgets every script, stream and logged entry, and what the recording window
// recorded; leaves the system handlers as they are.
void Reset();
// Forgets what was logged (and the recording window's records), keeps the scripts
// and the streams.
void ClearLog();
// The table of the eleven calls, bound to this fake.
BassApi Api();

// Scripting.
void SetVersion(std::uint32_t version);
void SetInitResult(int result, int errorCode);
void Script(const std::string& url, StreamScript script);
// Lets a create that blocks on `url` go on (also one that has not started yet).
void Release(const std::string& url);
// Lets every create go on, now and later, and every send held by HoldSends.
void ReleaseAll();
// The latest KSBASS_CONFIG_NET_CANCEL_UPTO (it only rises; Reset sets 0).
std::uint32_t CancelUpTo();

// Reading back: the log.
std::vector<std::string> Log();         // also notes such as "# blocked(url)", "# created(url)=100"
std::vector<std::string> Sequence();    // calls and statuses, without the notes
std::vector<std::string> Calls();       // library calls only
bool Logged(const std::string& entry);
std::vector<int> Volumes();             // every SetVolume since the log was last cleared, in order

// Reading back: the streams.
std::vector<std::uint32_t> Created(const std::string& url);  // handles, in order
std::set<std::uint32_t> Live();          // created and not freed
std::set<std::uint32_t> Playing();       // played and not freed
bool Playing(const std::string& url);    // a stream of `url` is played and not freed
std::vector<std::string> Played();       // the address of every stream played, in order
std::vector<std::string> Opening();      // creates waiting for Release, by address
int DoubleFrees();
KSBASS_DOWNLOADPROC* LastDownloadProc();
// The sync of this type set on a stream (null when none was set), and its user word.
KSBASS_SYNCPROC* SyncProc(std::uint32_t handle, std::uint32_t type = KSBASS_SYNC_META);
std::uint32_t SyncUser(std::uint32_t handle, std::uint32_t type = KSBASS_SYNC_META);
// The metadata sync of the live stream of `url`, with its handle and its user word;
// null when there is none.
KSBASS_SYNCPROC* Sync(const std::string& url, std::uint32_t* handle, std::uint32_t* user = nullptr);
std::string Url(std::uint32_t handle);

// Waits (generously) until `done` holds, re-checking after every change; false on timeout.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace fake
