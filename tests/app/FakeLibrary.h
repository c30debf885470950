// A small scripted stand-in for the audio library, for the window's tests: enough to
// drive a connection through every status the window shows. Safe from any thread.
#pragma once

#include <TVAudioUnit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winfake {

// How the library behaves for one address. An address without a script cannot be opened.
struct Script {
    bool block = false;                 // create waits until Release(url)
    std::string statusLine;             // handed to the download callback during create, if set
    std::vector<std::uint32_t> percents = {40, 76};  // buffer fill per pass; then the end query fails
    std::string icy;                    // the ICY block, NULs included; empty: no ICY tags
    std::string meta;                   // empty: no metadata
};

// Forgets every script, stream and record of the previous test.
void Reset();
BassApi Api();
void SetScript(const std::string& url, Script script);
void Release(const std::string& url);
void ReleaseAll();

std::vector<int> Volumes();            // every BASS_SetVolume, in order
std::vector<std::string> Played();     // the address of every stream played, in order
std::vector<std::string> Opening();    // creates under way (blocked), by address
bool Playing(const std::string& url);  // played and not freed
// The metadata sync of the live stream for `url`, with its handle; null when none.
KSBASS_SYNCPROC* Sync(const std::string& url, std::uint32_t* handle);

}  // namespace winfake
