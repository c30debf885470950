// What the player was configured with (README: build settings). The values are
// defined in a source file that CMake writes for each variant of the player
// (cmake/KestruneSettings.cmake): the shipped player and the tests link one, the
// end-to-end tests' player its own, so every other object is built once.
#pragma once

#include <string_view>

namespace build {

extern const bool Production;                  // check in with the production host, hide the memo
extern const std::string_view ProductionHost;  // host of the production check-in server
extern const std::string_view DevelopmentHost; // host (and port) of the development check-in server
extern const std::string_view SiteUrl;         // the maker's site, shown and opened by the link label
extern const std::string_view AppId;           // the name the desktop knows the player by
extern const std::string_view ReplyKey;        // the 16 bytes shared with the check-in server

}  // namespace build
