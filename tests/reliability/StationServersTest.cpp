// The whole player against the servers and source clients that stations run: mpd's
// httpd output, liquidsoap's harbor, liquidsoap and ezstream into Icecast, and
// Icecast's admin titles on a mount of its default charset and on a UTF-8 one
// (tests/support/station_servers.py). The window's station, bit-rate and song lines
// read as the station meant them: no blank from after a header's colon, the
// stream's own bit rate where the server sends none, and the song decoded whatever
// mix of UTF-8, Latin-1 and character references the server made of it.
#include "WindowSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace reliability {
namespace {

// The file's tags as the station meant them (UTF-8).
const std::string Song = "Mot\xC3\xB6rhead - Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu";
const std::string AdminTitle = "Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga \xE6\x9D\xB1\xE4\xBA\xAC";

TEST(RealStations, TheWindowReadsEachAsTheStationMeantIt) {
    App();
    struct Case {
        const char* kind;
        const char* stream;    // the address's name among the kind's
        const char* station;   // the station line
        const char* mount;     // a title set through Icecast's admin request, nullptr none
    };
    const Case cases[] = {
        {"mpd-httpd", "mpd", "MPD httpd MP3", nullptr},
        {"harbor", "harbor", "Liquidsoap Harbor", nullptr},
        {"liquidsoap-icecast", "liquidsoap", "Liquidsoap Radio", nullptr},
        {"ezstream-icecast", "ezstream", "Ezstream Radio", nullptr},
        {"icecast-admin", "latin1", "Icecast Radio", "/latin1.mp3"},
        {"icecast-admin", "utf8", "Icecast Radio", "/utf8.mp3"},
    };
    // Every server first (the two admin cases share one): the catalog, built into the
    // window once, names their addresses.
    std::map<std::string, std::unique_ptr<testsupport::StationServers>> servers;
    std::vector<CatalogStation> stations;
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        std::unique_ptr<testsupport::StationServers>& server = servers[c.kind];
        if (!server) {
            server = std::make_unique<testsupport::StationServers>();
            ASSERT_TRUE(server->Start(c.kind)) << c.kind << ": " << server->Error();
        }
        const std::string id = std::to_string(stations.size() + 1);
        // The list's bit rate is wrong on purpose: the stream's own figure must win.
        stations.push_back({id, std::string("Listed ") + c.stream, server->Url(c.stream), "[Stations]", "64"});
        ids.push_back(id);
    }
    TempFolder catalog("stations-catalog");
    WriteCatalog(catalog.Path(), {{"Stations", {"Stations One"}}}, stations, {{"Stations", ids}});
    PlayerWindow& window = PlayerWindow::Open(catalog.Path());
    ASSERT_TRUE(window.SelectGenre("Stations"));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.kind) + " " + c.stream);
        ASSERT_TRUE(window.SelectRow(static_cast<int>(i)));
        window.ClickPlay();
        EXPECT_TRUE(WaitUntil([&] { return window.Settled() && window.Station() == c.station; }, 40s))
            << window.Station();
        EXPECT_EQ(window.Bitrate(), "bitrate: 128");
        const std::string song = c.mount ? "Mot\xC3\xB6rhead - " + AdminTitle : Song;
        if (c.mount) {
            testsupport::StationServers& admin = *servers[c.kind];
            ASSERT_TRUE(admin.SetTitle(c.mount, AdminTitle)) << admin.Error();
        }
        EXPECT_TRUE(WaitUntil([&] { return window.Song() == song; }, 40s)) << "song line: " << window.Song();
    }
    window.Quiet();
}

}  // namespace
}  // namespace reliability
