// The real window's start-up when the check-in reply inflates far past its limit:
// the error box "Error." (not a crash, not a memory blow-up), the window opens
// with its memo shown, and Play still plays.
#include "CheckInServers.h"
#include "WindowSupport.h"

#include <initUnit.h>

#include <gtest/gtest.h>

namespace reliability {
namespace {

TEST(HostileStartup, ReplyPastTheInflateLimitShowsTheErrorBoxAndThePlayerGoesOn) {
    RawServer checkIn(Reply("HTTP/1.1 200 OK\r\n", Compress(256ull << 20, [](std::uint64_t, std::string&) {})));
    testsupport::StreamServer streams;
    ASSERT_TRUE(streams.Start()) << streams.Error();
    TempFolder catalog("startup-catalog");
    WriteCatalog(catalog.Path(), {{"Startup", {"Stations"}}},
                 {{"1", "After Start-up", streams.Url("/icy?name=After+Start-up&freqs=660"), "[Startup]"}},
                 {{"Startup", {"1"}}});

    // A production configuration: the memo would go if start-up went on past the check-in.
    const TVArrPtr config = BuildConfig(false, "kestrune.example.net", checkIn.Base());
    config->Put("isserver", true);
    bool memoHidden = false;
    PlayerWindow& window = PlayerWindow::Open(catalog.Path(), [&](const std::function<void()>& hideMemo) {
        CheckInWith(*config, [&] {
            memoHidden = true;
            hideMemo();
        });
    });

    EXPECT_EQ(checkIn.Connections(), 1);
    ASSERT_EQ(window.Boxes().size(), 1u);
    const sys::MessageBoxRequest& box = window.Boxes().front();
    EXPECT_EQ(box.text, "Error.");
    EXPECT_EQ(box.caption, "Kestrune");
    EXPECT_EQ(box.icon, sys::BoxIcon::Error);
    EXPECT_EQ(box.owner, window.Form().Handle());
    EXPECT_FALSE(memoHidden);
    EXPECT_TRUE(window.Form().isVisible());
    EXPECT_TRUE(window.Form().Memo1->isVisible());

    ASSERT_TRUE(window.SelectGenre("Startup"));
    ASSERT_TRUE(window.SelectRow(0));
    window.ClickPlay();
    EXPECT_EQ(window.PlayClicks(), 1);
    EXPECT_TRUE(WaitUntil([&] { return window.Station() == "After Start-up"; }, 60s)) << window.Station();
    ToneCheck tone;
    EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.5, 660, {440})).ok; }, 30s)) << tone.detail;
    window.Quiet();
}

}  // namespace
}  // namespace reliability
