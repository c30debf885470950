// The real window, offscreen, over the real library playing into a sound server of
// the test's own (PulseAudio, a null sink), which then stops answering (stopped
// with SIGSTOP, as a hung server would be): the window thread still never waits
// more than 100 ms (outside sanitizer builds) for the volume slider, Stop and Play,
// and the next station connects as usual; once the server answers again, it plays.
#include "WindowSupport.h"

#include <SoundServer.h>

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace reliability {
namespace {

// The processes below this one named `name`, by id.
std::vector<pid_t> Descendants(const std::string& name) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[std::stoi(id)] = parent;
        names[std::stoi(id)] = text.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        if (names[pid] != name) continue;
        for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

TEST(HungSoundServer, TheWindowAnswersAtOnceWhileTheSoundServerDoesNot) {
    App();
    testsupport::SoundServer sound;
    ASSERT_TRUE(sound.Start(testsupport::SoundServer::Kind::PulseAudio)) << sound.Error();
    sound.ApplyToThisProcess();
    testsupport::StreamServer streams;
    ASSERT_TRUE(streams.Start()) << streams.Error();
    TempFolder catalog("hung-sound-catalog");
    WriteCatalog(catalog.Path(), {{"Sound", {"Sound Sub"}}},
                 {{"1", "First Station", streams.Url("/icy?name=First+Station&title=First+Song"), "[Sound]"},
                  {"2", "Second Station", streams.Url("/icy?name=Second+Station&title=Second+Song&freqs=660"), "[Sound]"}},
                 {{"Sound", {"1", "2"}}});
    PlayerWindow& window = PlayerWindow::Open(catalog.Path(), {}, false);
    auto play = [&](int row) {
        ASSERT_TRUE(window.SelectGenre("Sound"));
        ASSERT_TRUE(window.SelectRow(row));
        window.ClickPlay();
    };

    play(0);
    ASSERT_TRUE(WaitUntil([&] { return window.Station() == "First Station" && !sound.SinkOfOurStream().empty(); }, 30s))
        << window.Station() << " | streams: " << sound.SinkInputs();

    const std::vector<pid_t> server = Descendants("pulseaudio");
    ASSERT_EQ(server.size(), 1u) << "the sound server's process was not found";
    ASSERT_EQ(kill(server[0], SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server[0]};
    Pump(500ms);  // the output has noticed: its buffer runs dry, nothing answers

    GapMonitor gaps;
    gaps.Phase("the volume slider's keys");
    window.Form().spSkinSlider1->setFocus();
    QTest::keyClick(window.Form().spSkinSlider1, Qt::Key_Left);
    Pump(300ms);
    EXPECT_EQ(Text(window.Form().VolumeStatic->text()), "40%");
    gaps.Phase("Stop");
    window.ClickStop();
    Pump(300ms);
    gaps.Phase("Play on another station");
    play(1);
    EXPECT_TRUE(WaitUntil([&] { return window.Station() == "Second Station"; }, 10s)) << window.Station();
    gaps.Phase("Stop again");
    window.ClickStop();
    Pump(300ms);
    gaps.Phase("Play once more");
    play(1);
    EXPECT_TRUE(WaitUntil([&] { return window.Station() == "Second Station" && window.Settled(); }, 10s));
    std::cout << gaps.Report() << std::endl;
    if (!Sanitized()) {
        EXPECT_LE(gaps.WorstMs(), 100) << gaps.Report();
    }

    // The server answers again: the station is heard there.
    kill(server[0], SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return !sound.SinkOfOurStream().empty(); }, 30s)) << sound.SinkInputs();
    EXPECT_TRUE(window.Boxes().empty()) << window.Boxes().front().text;
    window.Quiet();
}

}  // namespace
}  // namespace reliability
