// Rapid use of the engine with the real audio library, without Qt, so that it runs
// under the address and thread sanitizers too: the test's main thread plays the
// window's part (it calls Play and Stop and handles every StatusMessage, sent
// synchronously from the workers and the library's threads), through 1,000 seeded
// station changes, Plays and Stops against four local Icecast stations. No crash,
// no deadlock, no leak, no race, no stale title; at the end the last station chosen
// is the one shown and the only one heard.
#include "ReliabilitySupport.h"

#include <TVAudioUnit.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>

namespace reliability {
namespace {

constexpr sys::WindowHandle TestWnd = 0x5157;

struct ProcessExit {
    int code;
};

// The window's side, run by the test's main thread as the program's window runs on
// its main thread: between the user's actions it handles the messages sent to it
// from other threads, each while its sender waits, and keeps what the labels show.
class Window {
public:
    Window() : thread_(std::this_thread::get_id()) {}

    // sys::SendMessage: handled on the window thread, the sender waiting meanwhile.
    std::intptr_t Send(sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        EXPECT_EQ(wnd, TestWnd);
        if (std::this_thread::get_id() == thread_) {
            Handle(message, wparam, lparam);
            return 0;
        }
        Request request{[&] { Handle(message, wparam, lparam); }};
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        ready_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        return 0;
    }

    // Handles what is sent for `time` (window thread).
    void Pump(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        std::unique_lock lock(mutex_);
        for (;;) {
            watchdog.Beat();
            if (queue_.empty()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= until) return;
                ready_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, 10ms));
                continue;
            }
            Request* request = queue_.front();
            queue_.pop_front();
            lock.unlock();
            request->work();
            lock.lock();
            request->done = true;
            done_.notify_all();
        }
    }

    // Pumps until `done` holds or the time is up; the result of `done`.
    [[nodiscard]] bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return done();
            Pump(50ms);
        }
        return true;
    }

    const std::string& Station() const { return station_; }
    const std::string& Song() const { return song_; }
    const std::vector<Status>& Statuses() const { return statuses_; }
    int TitlesSince(std::size_t from) const {
        int n = 0;
        for (std::size_t i = from; i < statuses_.size(); ++i) n += statuses_[i].code == StatusTitle;
        return n;
    }

    Watchdog watchdog{5s};

private:
    struct Request {
        std::function<void()> work;
        bool done = false;
    };

    // What the window's WndProc does with a status, and a record of it.
    void Handle(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        if (message != StatusMessage) return;
        // Like the window: a status of an older connection is dropped.
        if (!AudioEngine || StatusGeneration(wparam) != AudioEngine->CurrentGeneration()) return;
        const std::uintptr_t code = StatusCode(wparam);
        const char* text = reinterpret_cast<const char*>(lparam);
        Status st{code, std::to_string(lparam), station_};
        switch (code) {
        case StatusConnecting:
            station_ = "connecting...";
            song_.clear();
            break;
        case StatusUnavailable: station_ = "temporary unavailable"; break;
        case StatusBuffering: station_ = "buffering... " + std::to_string(lparam) + "%"; break;
        case StatusStation: st.text = station_ = text; break;
        case StatusTitle: st.text = song_ = text; break;
        case StatusBitrate:
        case StatusServer: st.text = text; break;
        default: break;
        }
        statuses_.push_back(std::move(st));
    }

    const std::thread::id thread_;
    std::mutex mutex_;
    std::condition_variable ready_, done_;
    std::deque<Request*> queue_;  // guarded by mutex_

    // Window thread only.
    std::string station_, song_;
    std::vector<Status> statuses_;
};

TEST(RapidEngine, ThousandActionsEndWithTheLastStationPlaying) {
    const std::vector<std::string> keys = {"mp3", "aac", "ogg", "opus"};
    IcecastStations ice;
    ASSERT_TRUE(ice.Start(keys)) << ice.Error();
    std::vector<std::string> urls, urlKeys;
    std::vector<double> tones;
    for (IcecastStation& s : ice.All()) {
        urls.push_back(s.url);
        urlKeys.push_back(s.key);
        tones.push_back(s.hz);
    }
    urls.push_back("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x.mp3");  // nothing listens
    urlKeys.push_back("nowhere");

    UseDiskOutput(RELIABILITY_OUTPUT_DIR);
    Window window;
    sys::Handlers h;
    h.sendMessage = [&window](sys::WindowHandle wnd, std::uint32_t m, std::uintptr_t wp, std::intptr_t lp) {
        return window.Send(wnd, m, wp, lp);
    };
    std::vector<std::string> boxes;
    h.messageBox = [&](const sys::MessageBoxRequest& r) { boxes.push_back(r.text); };
    h.exitProcess = [](int code) { throw ProcessExit{code}; };
    sys::SetHandlers(h);

    auto engine = std::make_unique<TVAudio>(RealBass());
    try {
        engine->Wnd = TestWnd;
        engine->Init();
        AudioEngine = engine.get();
        engine->SetVolume(50);
    } catch (const ProcessExit&) {
        FAIL() << "the engine ended the process at start: " << (boxes.empty() ? "" : boxes.front());
    }

    const std::uint64_t seed = RunSeed();
    std::cout << "rapid use seed " << seed << " (KESTRUNE_RAPID_SEED=" << seed << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    // Every failure names the seed that repeats it.
    SCOPED_TRACE(testing::Message() << "rapid use seed " << seed << ": KESTRUNE_RAPID_SEED=" << seed << " repeats this run");
    std::vector<Step> plan = MakePlan(seed, RunActions(1000) - 2, false);
    std::mt19937_64 rng(seed);
    plan.push_back({Act::Station, static_cast<std::uint32_t>(rng() % keys.size()), 0});  // one that plays
    plan.push_back({Act::Play, 0, 0});

    ice.StartTitleChanges();
    std::size_t selected = 0;
    std::string playing;
    std::size_t lastPlayAt = 0;
    std::map<Act, int> counts;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Step& step = plan[i];
        window.watchdog.Doing("step " + std::to_string(i) + " " + ActName(step.act));
        ++counts[step.act];
        switch (step.act) {
        case Act::Genre:
        case Act::Station: selected = step.pick % urls.size(); break;
        case Act::Play:
            playing = urlKeys[selected];
            lastPlayAt = window.Statuses().size();
            engine->Play(urls[selected]);
            break;
        case Act::Stop:
            playing.clear();
            engine->Stop();
            break;
        }
        window.Pump(std::chrono::milliseconds(step.pauseMs));
    }
    std::cout << "ran " << plan.size() << " actions in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s: "
              << counts[Act::Station] << " station, " << counts[Act::Play] << " Play, " << counts[Act::Stop] << " Stop"
              << std::endl;

    // Sanitizers slow the engine's side; the servers keep their pace.
    const auto settle = Sanitized() ? 180s : 60s;
    const IcecastStation& last = ice.Find(playing);
    window.watchdog.Doing("settling on " + playing);
    EXPECT_TRUE(window.Until([&] { return engine->PendingWorker() == nullptr && window.Station() == last.name &&
                                        IcecastStations::Names(window.Song(), last.key); },
                           settle))
        << "station line: " << window.Station() << ", song line: " << window.Song() << "\n"
        << IcecastStations::LogTail(last);
    const std::size_t settledAt = window.Statuses().size();
    EXPECT_TRUE(window.Until([&] { return window.TitlesSince(settledAt) >= 2; }, 30s));
    ToneCheck tone;
    EXPECT_TRUE(window.Until([&] { return (tone = OnlyTone(1.0, last.hz, tones)).ok; }, 30s)) << tone.detail;
    EXPECT_EQ(window.Station(), last.name);
    EXPECT_TRUE(IcecastStations::Names(window.Song(), last.key)) << window.Song();

    const int checked = ExpectNoStaleTitles(window.Statuses(), lastPlayAt, last);
    std::cout << checked << " titles checked against the station line" << std::endl;
    if (HasFailure()) {
        const testsupport::HttpReply probe = testsupport::HttpGet(last.url, 1000, 5s);
        std::cout << "the server answers: " << probe.statusLine << "\nstatuses since the last Play:\n";
        const std::vector<Status>& statuses = window.Statuses();
        for (std::size_t i = lastPlayAt; i < statuses.size() && i < lastPlayAt + 40; ++i)
            std::cout << "  " << statuses[i].code << " " << statuses[i].text.substr(0, 80) << "\n";
    }
    EXPECT_TRUE(boxes.empty());

    ice.StopTitleChanges();
    // The engine waits, as it goes, for every worker and callback still using it,
    // and those may be waiting for the window: it goes on a thread of its own while
    // the window goes on handling their sends.
    window.watchdog.Doing("destroying the engine");
    engine->Stop();
    std::atomic<bool> gone{false};
    std::jthread destroy([&] {
        engine.reset();
        gone = true;
    });
    EXPECT_TRUE(window.Until([&] { return gone.load(); }, 60s));
    destroy.join();
    sys::SetHandlers({});
}

}  // namespace
}  // namespace reliability
