// The player's built-in configuration and the start-up check-in with its server.
#pragma once

#include <functional>
#include <string>

#include "TVArrUnit.h"
#include "TVSerializeUnit.h"

// Process-wide, created by InitConfig and never changed afterwards. Entries, in
// order: "ver" (the version sent to the server), "isserver" (a production build:
// production base, memo hidden after the check-in) and "scriptPath" (the base of
// the server's scripts, ending in "/"). Window thread only.
extern TVArrPtr ConfigArr;

// The 16-byte key the server XORs its reply with; a build setting. Never logged or shown.
extern const std::string ReplyKey;

// Creates and fills ConfigArr from the build settings. The program entry calls
// it once, before the window exists; later calls do nothing.
void InitConfig();

// A configuration as InitConfig builds it, for the given settings. "scriptPath" is
// chosen by reading "isserver" back: "http://<productionHost>/kestrune/e/" or
// "http://<developmentHost>/<productionHost>/kestrune/e/".
TVArrPtr BuildConfig(bool production, const std::string& productionHost, const std::string& developmentHost);

// The check-in, the last step of creating the window, on the window thread. Posts
// "ver" to scriptPath + "init.php" and reads the reply. A failed check-in or a
// refusal shows a plain message (sys::ShowMessage) and ends the process with
// sys::ExitProcess(0); a notice is shown and the call returns. In a production
// configuration `hideMemo` is called before returning (the window passes what
// hides its memo; may be empty). A payload that is not zlib data throws
// ECompressionError("Error"), a reply past the bounds above ELimitError("Error"), an
// "error"/"message" number beyond 32 bits throws EConvertError: all are for the
// caller's error report.
void CheckIn(const std::function<void()>& hideMemo);

// Bounds of a check-in reply, far above what the server sends (a few short fields)
// and low enough that no reply within them takes long or much memory to read. A
// reply past one fails the check-in with an error "Error" (ECompressionError past
// the text's bound, as for bad zlib data, ELimitError past the others), which the
// window reports in its error box; start-up goes on. Nesting past the reader's
// bound takes the same course.
inline constexpr std::size_t MaxReplyBodyBytes = 32u << 20;  // as received
inline constexpr std::size_t MaxReplyTextBytes = 32u << 20;  // inflated
inline constexpr TVReadLimits ReplyLimits{100000};

// The reply body read as the check-in reads it: envelope, zlib, key, serialized text,
// within the bounds above.
struct CheckInReply {
    bool unwrapped = false;  // the body had the exact envelope
    TVArrPtr answer;         // the array the text describes, or null
};
// Throws the errors above, and EConvertError for a count beyond 32 bits.
CheckInReply ReadCheckInReply(std::string body);

// CheckIn against the given configuration instead of ConfigArr.
void CheckInWith(const TVArr& config, const std::function<void()>& hideMemo);
