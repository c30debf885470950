// Rapid use of the real window, offscreen, with the real audio library: a seeded run
// of 1,000 genre changes, station changes, Plays and Stops in about a minute,
// against four local Icecast stations whose titles keep changing. No crash, no
// deadlock, no title of one station shown under another's name, and at the end the
// last station chosen is the one shown and the only one heard.
#include "WindowSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

namespace reliability {
namespace {

const std::vector<std::string> Keys = {"mp3", "aac", "ogg", "opus"};

TEST(RapidUse, ThousandActionsEndWithTheLastStationPlaying) {
    IcecastStations ice;
    ASSERT_TRUE(ice.Start(Keys)) << ice.Error();
    std::map<std::string, std::string> keyOfUrl;
    std::vector<double> tones;
    for (IcecastStation& s : ice.All()) {
        keyOfUrl[s.url] = s.key;
        tones.push_back(s.hz);
    }

    // Five tree labels, lists that overlap, one list that is empty, and a station
    // where nothing listens.
    TempFolder catalog("rapid-catalog");
    std::vector<CatalogStation> stations;
    for (IcecastStation& s : ice.All()) stations.push_back({s.key, "List " + s.key, s.url, "[Rapid]"});
    stations.push_back({"nowhere", "List nowhere", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x.mp3",
                        "[Rapid]"});
    WriteCatalog(catalog.Path(), {{"Alpha", {"Alpha One"}}, {"Beta", {"Beta One", "Beta Two"}}}, stations,
                 {{"Alpha", {"mp3", "aac", "nowhere"}},
                  {"Beta", {"ogg", "opus", "mp3", "aac"}},
                  {"Beta One", {"opus"}},
                  {"Beta Two", {"aac", "nowhere", "ogg"}}});
    const std::vector<std::string> labels = {"Alpha", "Alpha One", "Beta", "Beta One", "Beta Two"};
    PlayerWindow& window = PlayerWindow::Open(catalog.Path());

    const std::uint64_t seed = RunSeed();
    std::cout << "rapid use seed " << seed << " (KESTRUNE_RAPID_SEED=" << seed << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    // Every failure names the seed that repeats it.
    SCOPED_TRACE(testing::Message() << "rapid use seed " << seed << ": KESTRUNE_RAPID_SEED=" << seed << " repeats this run");
    const int Actions = RunActions(1000);
    std::vector<Step> plan = MakePlan(seed, Actions - 3, true);
    // The run ends on a Play of a station that can play.
    std::mt19937_64 rng(seed);
    plan.push_back({Act::Genre, 2, 50});  // "Beta": the four stations
    plan.push_back({Act::Station, static_cast<std::uint32_t>(rng()), 50});
    plan.push_back({Act::Play, 0, 0});

    ice.StartTitleChanges();
    Watchdog watchdog(5s);
    GapMonitor gaps(&watchdog);
    std::vector<Status>& statuses = window.Statuses();
    statuses.clear();

    std::string playing;  // the key of the last station Play was pressed on; "" after Stop
    std::size_t lastPlayAt = 0;
    std::map<Act, int> counts;
    const int plays = window.PlayClicks(), stops = window.StopClicks();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Step& step = plan[i];
        gaps.Phase("step " + std::to_string(i) + " " + ActName(step.act));
        ++counts[step.act];
        switch (step.act) {
        case Act::Genre:
            ASSERT_TRUE(window.SelectGenre(labels[step.pick % labels.size()]));
            break;
        case Act::Station:
            if (window.Rows() > 0) {
                ASSERT_TRUE(window.SelectRow(static_cast<int>(step.pick % static_cast<std::uint32_t>(window.Rows()))));
            }
            break;
        case Act::Play:
            // Play with nothing selected does nothing: what plays goes on.
            if (const TVArrPtr selected = window.Selected()) {
                const std::string url = selected->Get("url");
                playing = keyOfUrl.count(url) ? keyOfUrl[url] : "nowhere";
                lastPlayAt = statuses.size();
            }
            window.ClickPlay();
            break;
        case Act::Stop:
            window.ClickStop();
            playing.clear();
            break;
        }
        Pump(std::chrono::milliseconds(step.pauseMs));
    }
    const double runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "ran " << plan.size() << " actions in " << runSeconds << " s: " << counts[Act::Genre] << " genre, "
              << counts[Act::Station] << " station, " << counts[Act::Play] << " Play, " << counts[Act::Stop] << " Stop"
              << std::endl;
    EXPECT_EQ(window.PlayClicks() - plays, counts[Act::Play]) << "a click missed the Play button";
    EXPECT_EQ(window.StopClicks() - stops, counts[Act::Stop]) << "a click missed the Stop button";
    ASSERT_NE(playing, "");
    ASSERT_NE(playing, "nowhere");

    // Settle: the last station's name and one of its titles, and only its tone.
    gaps.Phase("settling on " + playing);
    const IcecastStation& last = ice.Find(playing);
    EXPECT_TRUE(WaitUntil([&] { return window.Settled() && window.Station() == last.name &&
                                       IcecastStations::Names(window.Song(), last.key); },
                          60s))
        << "station line: " << window.Station() << ", song line: " << window.Song() << "\n"
        << IcecastStations::LogTail(last);
    // Two title changes more, heard under the same name.
    const std::size_t settledAt = statuses.size();
    auto titlesSince = [&](std::size_t from) {
        int n = 0;
        for (std::size_t i = from; i < statuses.size(); ++i) n += statuses[i].code == StatusTitle;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return titlesSince(settledAt) >= 2; }, 30s));
    ToneCheck tone;
    EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(1.0, last.hz, tones)).ok; }, 30s)) << tone.detail;
    EXPECT_EQ(window.Station(), last.name);
    EXPECT_TRUE(IcecastStations::Names(window.Song(), last.key)) << window.Song();

    // No title ever arrived while another station's name was on the station line,
    // and after the last Play every name and title were the last station's.
    const int checked = ExpectNoStaleTitles(statuses, lastPlayAt, last);
    std::cout << checked << " titles checked against the station line" << std::endl;
    if (HasFailure()) {
        const testsupport::HttpReply probe = testsupport::HttpGet(last.url, 1000, 5s);
        std::cout << "memo: " << Text(window.Form().Memo1->Text()) << "; the server answers: " << probe.statusLine
                  << "\nstatuses since the last Play:\n";
        for (std::size_t i = lastPlayAt; i < statuses.size() && i < lastPlayAt + 40; ++i)
            std::cout << "  " << statuses[i].code << " " << statuses[i].text.substr(0, 80) << "\n";
    }
    EXPECT_TRUE(window.Boxes().empty()) << window.Boxes().front().text;
    std::cout << gaps.Report() << std::endl;
    RecordProperty("worst_gap_ms", static_cast<int>(gaps.WorstMs()));

    ice.StopTitleChanges();
    window.Quiet();
}

}  // namespace
}  // namespace reliability
