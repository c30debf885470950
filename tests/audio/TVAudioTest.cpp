// The engine against the scripted library: exact call and status sequences, the
// buffering loop, tags and titles, and cancelling connections from the window thread.
#include "FakeBass.h"
#include "FakeWindow.h"
#include "TVAudioTestPeer.h"
#include "FailingAllocation.h"
#include "ThreadNames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Not;
using testing::Contains;

namespace {

// An arbitrary value, but it is tied to the expectations: it appears as 0x4242 in the logged Init
// call, as the owner of the device error box, and as the target every status must be sent to.
constexpr sys::WindowHandle TestWnd = 0x4242;

// A stream that opens at once and fills in two passes.
fake::StreamScript Station(std::optional<std::vector<std::string>> icy = std::vector<std::string>{"icy-name:Jazz",
                                                                                                  "icy-br:128"},
                           std::optional<std::string> meta = "StreamTitle='Artist - Song';StreamUrl='';") {
    // The two passes give 50 percent, which keeps the loop waiting, and 80 percent, which ends it.
    // Tests that expect "buffering 50" and "buffering 80" depend on these numbers.
    fake::StreamScript s;
    s.statusLines = {"HTTP/1.0 200 OK"};
    s.passes = {{100, 50, 0}, {100, 80, 0}};
    s.icy = std::move(icy);
    s.meta = std::move(meta);
    return s;
}

// Play hands the connecting to a worker thread, so a test acts as the window thread: it scripts
// the addresses, calls the engine, waits, and only then reads the log. Reading the log without
// waiting would race with the worker.
class Engine : public testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        fake::InstallRecordingWindow();
        engine = std::make_unique<TVAudio>(fake::Api());
        engine->Wnd = TestWnd;
        // The library callbacks carry a generation as their user word, not a pointer to an engine,
        // so the global has to name the engine under test.
        AudioEngine = engine.get();
    }
    void TearDown() override {
        // Must come before the engine is destroyed: the destructor joins the workers, and one
        // still blocked in a create would never return.
        fake::ReleaseAll();
        engine.reset();  // joins every worker
        // Checked only after the join, because until then a cancelled worker may still be about to
        // free its stream.
        EXPECT_EQ(fake::DoubleFrees(), 0);
        EXPECT_THAT(fake::Live(), IsEmpty()) << "a stream was never freed";
    }

    // Waits until the worker of the latest Play has ended.
    void Settle() {
        // Covers only the worker of the latest Play. A cancelled one may still be running, so
        // tests that cancel also wait for its StreamFree or for Live() to shrink. A timeout here
        // fails the test but returns only from this helper, so the caller goes on.
        ASSERT_TRUE(fake::WaitUntil([&] { return engine->PendingWorker() == nullptr; }));
    }
    // Between the cases of a table: nothing may be left playing or allocated.
    void NextCase() {
        // The order matters. Stop cancels and frees what plays, Settle waits for the latest
        // worker, and the wait on Live() covers cancelled workers that free their streams later.
        // The double-free count has to be read before Reset forgets it.
        engine->Stop();
        Settle();
        ASSERT_TRUE(fake::WaitUntil([] { return fake::Live().empty(); })) << "a stream was never freed";
        EXPECT_EQ(fake::DoubleFrees(), 0);
        // This drops the scripts too, so each case must script its addresses again afterwards. The
        // engine itself lives on, which is why expectations ask it for the current generation
        // instead of assuming a number.
        fake::Reset();
    }
    static void WaitLogged(const std::string& entry) {
        ASSERT_TRUE(fake::WaitUntil([&] { return fake::Logged(entry); })) << "never logged: " << entry;
    }
    // Gives the handle of an address that must have been opened exactly once. With no stream it
    // records a failure and returns 0, the value a failed create returns, so the caller can go on
    // without indexing an empty list.
    static std::uint32_t Only(const std::string& url) {
        auto h = fake::Created(url);
        EXPECT_EQ(h.size(), 1u) << url;
        return h.empty() ? 0 : h.front();
    }

    std::unique_ptr<TVAudio> engine;
};

TEST_F(Engine, StartUp) {
    struct Case {
        const char* name;
        std::uint32_t version;
        int initResult, errorCode;
        std::vector<std::string> calls;
        std::vector<fake::Box> boxes;
        bool exits;
    };
    const std::string init = "Init(-1,44100,0,0x4242,null)";
    // The version box has no owner and an error icon, while the device box further down belongs to
    // the window and has no icon.
    const fake::Box wrongVersion{0, "An incorrect version of BASS.DLL was loaded", "", sys::BoxIcon::Error};
    // Only the high half of the version counts: 0x02030105 has 0x0203 there and passes, while
    // 0x00000203 has 0 there and is refused. A refused version must stop before Init is called,
    // and a failed Init must ask for the error code and skip SetConfig.
    const Case cases[] = {
        {"2.3", 0x02030000, 1, 0, {"GetVersion()", init, "SetConfig(15,0)"}, {}, false},
        {"2.3 with a build number", 0x02030105, 1, 0, {"GetVersion()", init, "SetConfig(15,0)"}, {}, false},
        {"2.4 refused", 0x02040000, 1, 0, {"GetVersion()"}, {wrongVersion}, true},
        {"2.2 refused", 0x02020000, 1, 0, {"GetVersion()"}, {wrongVersion}, true},
        {"0x0203 in the low half", 0x00000203, 1, 0, {"GetVersion()"}, {wrongVersion}, true},
        {"device fails",
         0x02030000,
         0,
         KSBASS_ERROR_DRIVER,
         {"GetVersion()", init, "ErrorGetCode()"},
         {{TestWnd, "Can't initialize device\r\n(error code: 3)", "", sys::BoxIcon::None}},
         true},
        {"negative error code",
         0x02030000,
         0,
         -1,
         {"GetVersion()", init, "ErrorGetCode()"},
         {{TestWnd, "Can't initialize device\r\n(error code: -1)", "", sys::BoxIcon::None}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same engine runs Init for every row, so the log and the boxes of the row before have
        // to go first.
        fake::Reset();
        fake::SetVersion(c.version);
        fake::SetInitResult(c.initResult, c.errorCode);
        bool exited = false;
        try {
            // The recorded exit throws, so control leaves Init at the point where the process
            // would end. Any library call made after a refused start would therefore show up as an
            // extra entry in the call list.
            engine->Init();
        } catch (const fake::ProcessExit& e) {
            exited = true;
            // The exit code is 0 even though the start failed.
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_EQ(exited, c.exits);
        EXPECT_EQ(fake::Calls(), c.calls);
        EXPECT_EQ(fake::Boxes(), c.boxes);
    }
}

TEST_F(Engine, VolumeGoesToTheLibraryUnchanged) {
    for (int v : {0, 50, 100}) engine->SetVolume(v);
    EXPECT_THAT(fake::Calls(), ElementsAre("SetVolume(0)", "SetVolume(50)", "SetVolume(100)"));
    EXPECT_THAT(fake::Statuses(), IsEmpty());
}

TEST_F(Engine, ConnectionCallsAndStatusesInOrder) {
    fake::StreamScript s = Station(std::vector<std::string>{"icy-name: Jazz Radio", "icy-br:128"});
    s.passes = {{100, 40, 0}, {100, 75, 0}, {100, 76, 0}};
    fake::Script("http://a/", s);
    engine->Play("http://a/");
    Settle();
    const std::string h = std::to_string(Only("http://a/"));
    // The user word of both callbacks is the connection's generation.
    const std::string g = std::to_string(engine->CurrentGeneration());
    // Play cancels, inside the library, every opening older than its own.
    const std::string cancel = "SetConfig(65544," + std::to_string(engine->CurrentGeneration() - 1) + ")";
    EXPECT_THAT(fake::Sequence(),
                ElementsAre(cancel, "StreamFree(0)", "> connecting", "StreamCreateURL(http://a/,0,0x800000," + g + ")",
                            "> server[HTTP/1.0 200 OK]",                                              //
                            "StreamGetFilePosition(" + h + ",2)", "StreamGetFilePosition(" + h + ",1)",  //
                            "StreamGetFilePosition(" + h + ",0)", "> buffering 40",                     //
                            "StreamGetFilePosition(" + h + ",2)", "StreamGetFilePosition(" + h + ",1)",  //
                            "StreamGetFilePosition(" + h + ",0)", "> buffering 75",                     //
                            "StreamGetFilePosition(" + h + ",2)", "StreamGetFilePosition(" + h + ",1)",  //
                            "StreamGetFilePosition(" + h + ",0)", "> buffering 76",                     //
                            "ChannelGetTags(" + h + ",4)", "> station[ Jazz Radio]", "> bitrate[bitrate: 128]",
                            "ChannelGetTags(" + h + ",5)", "> title[Artist - Song]",
                            "ChannelSetSync(" + h + ",2,0," + g + ")", "ChannelSetSync(" + h + ",4,0," + g + ")",
                            "ChannelPlay(" + h + ",0)"));
    EXPECT_EQ(fake::LastDownloadProc(), &DownloadCallback);
    EXPECT_EQ(fake::SyncProc(Only("http://a/")), &MetaCallback);
    EXPECT_THAT(fake::SendTargets(), testing::Each(TestWnd));
    EXPECT_EQ(engine->CurrentStream(), Only("http://a/"));
    EXPECT_EQ(fake::Playing(), std::set<std::uint32_t>{Only("http://a/")});
}

TEST_F(Engine, BufferingLoop) {
    struct Case {
        const char* name;
        std::vector<fake::Positions> passes;
        std::vector<std::string> buffering;
    };
    // Stands for a failed end query in the middle of a script. Running out of passes has the same
    // effect, which is how the row with no passes at all fails on its first query.
    const std::uint32_t E = KSBASS_FILEPOS_ERROR;
    // The percentage is (download - decode) * 100 / end, truncated. For {200, 151, 0} that is
    // 15100 / 200 = 75, so the loop goes on; {200, 153, 0} gives 76 and ends it. An end of 0 has
    // to stop the loop before the division and without a status. Passes listed after the one that
    // ends the loop, such as {100, 90, 0} in the first row, must never be reported.
    const Case cases[] = {
        {"75 goes on, 76 ends", {{100, 75, 0}, {100, 76, 0}, {100, 90, 0}}, {"buffering 75", "buffering 76"}},
        {"decoded bytes are not buffered", {{100, 90, 20}, {100, 96, 10}}, {"buffering 70", "buffering 86"}},
        {"division truncates", {{200, 151, 0}, {200, 153, 0}}, {"buffering 75", "buffering 76"}},
        // The decoder passed the download position read just before: empty, not wrapped.
        {"decode read after download is ahead", {{100, 40, 41}, {100, 90, 10}}, {"buffering 0", "buffering 80"}},
        {"a fill whose product passes 32 bits", {{0x7FFFFFFFu, 0x7FFFFFFFu, 0}}, {"buffering 100"}},
        {"first end query fails", {}, {}},
        {"end query fails later", {{100, 10, 0}, {E, 0, 0}}, {"buffering 10"}},
        {"end of 0 first", {{0, 10, 0}}, {}},
        {"end of 0 later", {{100, 10, 0}, {0, 10, 0}, {100, 99, 0}}, {"buffering 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake::StreamScript s = Station();
        s.passes = c.passes;
        fake::Script("http://a/", s);
        engine->Play("http://a/");
        Settle();
        std::vector<std::string> buffering;
        for (const std::string& st : fake::Statuses())
            if (st.rfind("buffering", 0) == 0) buffering.push_back(st);
        EXPECT_EQ(buffering, c.buffering);
        // However buffering ends, the stream plays.
        const auto created = fake::Created("http://a/");
        // Has to be an ASSERT, since created[0] is read next.
        ASSERT_EQ(created.size(), 1u);
        EXPECT_TRUE(fake::Logged("ChannelPlay(" + std::to_string(created[0]) + ",0)"));
        EXPECT_THAT(fake::Statuses(), Contains("title[Artist - Song]"));
    }
}

TEST_F(Engine, IcyTags) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> tags;
        std::vector<std::string> sent;
    };
    // A tag counts only if it starts with the exact lower-case name and colon; everything after
    // the colon is passed on unchanged. Statuses follow the order of the block, not a fixed
    // name-then-bit-rate order, and a repeated tag is sent again. An empty value is still sent, as
    // in "station[]".
    const Case cases[] = {
        {"blank after the colon kept", {{"icy-name: Jazz Radio"}}, {"station[ Jazz Radio]"}},
        {"upper case ignored", {{"ICY-NAME:Jazz", "ICY-BR:128"}}, {}},
        {"bit rate", {{"icy-br:128"}}, {"bitrate[bitrate: 128]"}},
        {"repeated tags sent twice",
         {{"icy-name:Jazz", "icy-br:128", "icy-name:Jazz", "icy-br:128"}},
         {"station[Jazz]", "bitrate[bitrate: 128]", "station[Jazz]", "bitrate[bitrate: 128]"}},
        {"in block order among others",
         {{"icy-br:64", "content-type:audio/mpeg", "icy-genre:Jazz", "icy-name:Late"}},
         {"bitrate[bitrate: 64]", "station[Late]"}},
        {"empty values", {{"icy-name:", "icy-br:"}}, {"station[]", "bitrate[bitrate: ]"}},
        {"shorter than the name", {{"icy-nam", "icy-b"}}, {}},
        {"empty block", {std::vector<std::string>{}}, {}},
        {"no tags", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        // No metadata is scripted and Play gets no catalog entry, so station and bit rate can come
        // from the tags alone.
        fake::Script("http://a/", Station(c.tags, std::nullopt));
        engine->Play("http://a/");
        Settle();
        std::vector<std::string> sent;
        for (const std::string& st : fake::Statuses())
            if (st.rfind("station", 0) == 0 || st.rfind("bitrate", 0) == 0) sent.push_back(st);
        EXPECT_EQ(sent, c.sent);
        // Missing or odd tags must not keep the stream from playing.
        EXPECT_EQ(fake::Playing().size(), 1u);
    }
}

TEST_F(Engine, ServerWithoutTagsShowsTheCatalogNameAndBitRate) {
    // The station list's name and bit rate stand in for a missing "icy-name:" or
    // "icy-br:", after the tags; a server that sends the tags shows just them.
    const TVCatalogEntry jazz{"Jazz FM", "128"};
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> tags;
        TVCatalogEntry catalog;
        std::vector<std::string> sent;
        std::optional<std::string> own = std::nullopt;  // the rate the library's decoder reads
    };
    const Case cases[] = {
        {"both tags", {{"icy-br:64", "icy-name:Late"}}, jazz, {"bitrate[bitrate: 64]", "station[Late]"}},
        {"icy-br wins over the decoder's rate", {{"icy-br:64"}}, jazz, {"bitrate[bitrate: 64]", "station[Jazz FM]"},
         "128"},
        {"without icy-br the decoder's rate wins over the list's", {{"icy-name:Late"}}, {"Jazz FM", "64"},
         {"station[Late]", "bitrate[bitrate: 128]"}, "128"},
        {"no tags: the decoder's rate", std::nullopt, jazz, {"station[Jazz FM]", "bitrate[bitrate: 96]"}, "96"},
        {"the decoder's rate with nothing in the list", std::nullopt, {}, {"bitrate[bitrate: 96]"}, "96"},
        {"an empty rate from the decoder counts as none", std::nullopt, jazz,
         {"station[Jazz FM]", "bitrate[bitrate: 128]"}, ""},
        {"empty tag values still count", {{"icy-name:", "icy-br:"}}, jazz, {"station[]", "bitrate[bitrate: ]"}},
        {"no tags", std::nullopt, jazz, {"station[Jazz FM]", "bitrate[bitrate: 128]"}},
        {"empty block", {std::vector<std::string>{}}, jazz, {"station[Jazz FM]", "bitrate[bitrate: 128]"}},
        {"only a bit rate", {{"icy-br:64"}}, jazz, {"bitrate[bitrate: 64]", "station[Jazz FM]"}},
        {"only a name", {{"icy-name:Late"}}, jazz, {"station[Late]", "bitrate[bitrate: 128]"}},
        {"upper case is no tag", {{"ICY-NAME:Jazz", "ICY-BR:128"}}, jazz, {"station[Jazz FM]", "bitrate[bitrate: 128]"}},
        {"nothing in the list either", std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        fake::StreamScript script = Station(c.tags, std::nullopt);
        script.bitrate = c.own;
        fake::Script("http://a/", script);
        engine->Play("http://a/", c.catalog);
        Settle();
        std::vector<std::string> sent;
        for (const std::string& st : fake::Statuses())
            if (st.rfind("station", 0) == 0 || st.rfind("bitrate", 0) == 0) sent.push_back(st);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(fake::Playing().size(), 1u);
    }
}

TEST_F(Engine, ParseMeta) {
    struct Case {
        const char* text;
        std::optional<std::string> title;  // nullopt: nothing sent
    };
    const Case cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
        {"StreamTitle='A;B';", "A;B"},
        {"StreamTitle='Rock 'n' Roll';StreamUrl='';", "Rock 'n' Roll"},
        {"StreamTitle='Rock 'n'; Roll';", "Rock 'n"},  // the first "';" ends it
        {"StreamUrl='http://x/';StreamTitle='Second';", "Second"},
        {"StreamTitle='';StreamUrl='';", ""},
        {"StreamTitle='No end", "No end"},
        {"StreamTitle='Quote at the end'", "Quote at the end'"},
        {"StreamTitle='", ""},
        {"StreamTitle=", ""},
        {"StreamTitle='First';StreamTitle='Second';", "First"},
        // An Ogg comment holding "';", with the length the library puts in front of it.
        {"StreamTitleLength='14';StreamTitle='Rock 'n'; Roll';", "Rock 'n'; Roll"},
        {"StreamTitleLength='15';StreamTitle='x';StreamUrl='y';", "x';StreamUrl='y"},
        {"StreamTitleLength='0';StreamTitle='';", ""},
        // A length that does not end at "';" is no length: read as any ICY text.
        {"StreamTitleLength='3';StreamTitle='Rock 'n'; Roll';", "Rock 'n"},
        {"StreamTitleLength='99';StreamTitle='Short';", "Short"},
        {"StreamTitleLength='x';StreamTitle='A';B';", "A"},
        {"StreamTitleLength='4';StreamUrl='';StreamTitle='A';B';", "A"},
        {"", std::nullopt},
        {"StreamUrl='';", std::nullopt},
        {"streamtitle='lower';", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        fake::ClearLog();
        TVAudioTestPeer::ParseMeta(*engine, c.text, engine->CurrentGeneration());
        if (c.title)
            EXPECT_THAT(fake::Statuses(), ElementsAre("title[" + *c.title + "]"));
        else
            EXPECT_THAT(fake::Statuses(), IsEmpty());
    }
}

TEST_F(Engine, NoTitleWithoutMetadata) {
    // The two ways to have no title: no metadata at all, and metadata without a StreamTitle field.
    for (std::optional<std::string> meta : {std::optional<std::string>{}, std::optional<std::string>{"StreamUrl='';"}}) {
        NextCase();
        fake::Script("http://a/", Station(std::nullopt, meta));
        engine->Play("http://a/");
        Settle();
        EXPECT_THAT(fake::Statuses(), Not(Contains(testing::StartsWith("title"))));
        EXPECT_EQ(fake::Playing().size(), 1u);
    }
}

TEST_F(Engine, UnopenableAddressesEndUnavailable) {
    for (const std::string url : {"", "http://refused/", "http://unknown/"}) {
        SCOPED_TRACE(url);
        NextCase();
        fake::StreamScript refused;
        refused.opens = false;
        fake::Script("http://refused/", refused);
        engine->Play(url);
        Settle();
        EXPECT_THAT(fake::Sequence(),
                    ElementsAre("SetConfig(65544," + std::to_string(engine->CurrentGeneration() - 1) + ")",
                                "StreamFree(0)", "> connecting",
                                "StreamCreateURL(" + url + ",0,0x800000," + std::to_string(engine->CurrentGeneration()) + ")",
                                "> unavailable"));
        EXPECT_EQ(engine->CurrentStream(), 0u);
    }
    // The next Play connects as usual.
    fake::Script("http://a/", Station());
    engine->Play("http://a/");
    Settle();
    EXPECT_EQ(fake::Playing().size(), 1u);
}

TEST_F(Engine, PlayWhilePlayingStopsTheOldStationWhenTheNewOneBegins) {
    fake::Script("http://a/", Station());
    fake::Script("http://b/", Station());
    engine->Play("http://a/");
    Settle();
    const std::uint32_t a = Only("http://a/");
    const std::size_t before = fake::Sequence().size();
    engine->Play("http://b/");
    Settle();
    const std::vector<std::string> seq = fake::Sequence();
    ASSERT_GT(seq.size(), before + 4);
    EXPECT_EQ(seq[before], "SetConfig(65544," + std::to_string(engine->CurrentGeneration() - 1) + ")");
    EXPECT_EQ(seq[before + 1], "StreamFree(" + std::to_string(a) + ")");
    EXPECT_EQ(seq[before + 2], "> connecting");
    EXPECT_EQ(seq[before + 3], "StreamCreateURL(http://b/,0,0x800000," + std::to_string(engine->CurrentGeneration()) + ")");
    EXPECT_EQ(fake::Playing(), std::set<std::uint32_t>{Only("http://b/")});
}

TEST_F(Engine, MetadataChangesReachTheWindowOnlyFromTheCurrentStream) {
    fake::Script("http://a/", Station());
    fake::Script("http://b/", Station());
    engine->Play("http://a/");
    Settle();
    const std::uint32_t a = Only("http://a/");
    KSBASS_SYNCPROC* sync = fake::SyncProc(a);
    ASSERT_NE(sync, nullptr);
    // The library calls the sync with the user word it was set with: the generation.
    auto change = [&](std::uint32_t channel, const char* text, std::uint32_t user) {
        fake::ClearLog();
        // The test plays the library's part and calls the sync itself, with the text's address as
        // the data word. The statuses are read straight afterwards, so this relies on the title
        // being sent before the callback returns.
        sync(1, channel, reinterpret_cast<std::uintptr_t>(text), user);
        return fake::Statuses();
    };
    const std::uint32_t ua = fake::SyncUser(a);
    EXPECT_EQ(ua, engine->CurrentGeneration());
    EXPECT_THAT(change(a, "StreamTitle='Next';", ua), ElementsAre("title[Next]"));
    EXPECT_THAT(change(a, "StreamTitle='';", ua), ElementsAre("title[]"));
    // A null text sends nothing, whereas the empty title one line up clears the shown title with
    // "title[]".
    EXPECT_THAT(change(a, nullptr, ua), IsEmpty());
    // A generation that is not the current one is ignored even while a station is playing.
    EXPECT_THAT(change(a + 1000, "StreamTitle='Other connection';", ua + 1000), IsEmpty());

    engine->Play("http://b/");
    Settle();
    const std::uint32_t b = Only("http://b/");
    const std::uint32_t ub = fake::SyncUser(b);
    // A late callback of the replaced stream still carries the old generation and must not
    // overwrite the new station's title.
    EXPECT_THAT(change(a, "StreamTitle='Old station';", ua), IsEmpty());
    EXPECT_THAT(change(b, "StreamTitle='New station';", ub), ElementsAre("title[New station]"));

    engine->Stop();
    // Stop alone has to outdate the generation; no later Play is needed to silence the callback.
    EXPECT_THAT(change(b, "StreamTitle='After stop';", ub), IsEmpty());
}

TEST_F(Engine, DownloadCallbackOutsideAConnectionSendsNothing) {
    // Data, end of download, and a status line on a thread that is not opening a stream.
    DownloadCallback("abc", 3, 0);
    DownloadCallback(nullptr, 0, 0);
    // A text with length 0 is the form in which a status line arrives, so only the missing
    // connection on this thread keeps it from being sent.
    DownloadCallback("HTTP/1.0 200 OK", 0, 0);
    EXPECT_THAT(fake::Statuses(), IsEmpty());
}

TEST_F(Engine, StopFreesThePlayingStreamAndSendsNothing) {
    fake::Script("http://a/", Station());
    engine->Play("http://a/");
    Settle();
    const std::uint32_t a = Only("http://a/");
    fake::ClearLog();
    engine->Stop();
    const std::string cancel = "SetConfig(65544," + std::to_string(engine->CurrentGeneration() - 1) + ")";
    EXPECT_THAT(fake::Sequence(), ElementsAre(cancel, "StreamFree(" + std::to_string(a) + ")"));
    EXPECT_EQ(engine->CurrentStream(), 0u);
    engine->Stop();  // nothing left to stop; older openings cancelled all the same
    EXPECT_THAT(fake::Sequence(),
                ElementsAre(cancel, "StreamFree(" + std::to_string(a) + ")",
                            "SetConfig(65544," + std::to_string(engine->CurrentGeneration() - 1) + ")"));

    fake::Script("http://a/", Station());
    engine->Play("http://a/");
    Settle();
    EXPECT_THAT(fake::Sequence(), Contains("> connecting"));
    EXPECT_EQ(fake::Playing().size(), 1u);
}

// Cancelling from the window thread while the worker is inside the library's create:
// the library ends the opening (the fake at once, the library within 100 ms), or it
// had already got its stream, which the cancelled worker then frees.
TEST_F(Engine, CancelWhileOpening) {
    enum class Then { Play, Stop };
    for (const bool cancellable : {true, false}) {
        for (const Then then : {Then::Play, Then::Stop}) {
            SCOPED_TRACE(testing::Message() << (then == Then::Play ? "Play" : "Stop")
                                            << (cancellable ? ", the opening cancelled" : ", the stream already got"));
            NextCase();
            fake::StreamScript slow = Station();
            slow.block = true;
            slow.cancellable = cancellable;
            slow.statusLines = {"HTTP/1.0 200 SLOW"};
            fake::Script("http://slow/", slow);
            fake::Script("http://b/", Station());

            engine->Play("http://slow/");
            const std::uint32_t slowGeneration = engine->CurrentGeneration();
            WaitLogged("# blocked(http://slow/)");
            if (then == Then::Play) {
                engine->Play("http://b/");  // returns at once although the first worker is stuck
            } else {
                engine->Stop();
                EXPECT_EQ(engine->PendingWorker(), nullptr);
            }
            // Every opening older than the Play or Stop is cancelled inside the library.
            EXPECT_EQ(fake::CancelUpTo(), slowGeneration);
            if (cancellable) {
                WaitLogged("# cancelled(http://slow/)");
            } else {
                fake::Release("http://slow/");
                // The cancelled worker frees the stream it was given and ends.
                ASSERT_TRUE(fake::WaitUntil([] { return fake::Created("http://slow/").size() == 1; }));
                WaitLogged("StreamFree(" + std::to_string(fake::Created("http://slow/")[0]) + ")");
            }
            if (then == Then::Play) {
                ASSERT_TRUE(fake::WaitUntil([] { return fake::Playing("http://b/"); }));
            }
            Settle();
            ASSERT_TRUE(fake::WaitUntil([&] {
                for (std::uint32_t h : fake::Created("http://slow/"))
                    if (fake::Live().count(h)) return false;
                return true;
            }));

            std::vector<std::string> want = {"connecting"};
            if (then == Then::Play)
                want.insert(want.end(), {"connecting", "server[HTTP/1.0 200 OK]", "buffering 50", "buffering 80",
                                         "station[Jazz]", "bitrate[bitrate: 128]", "title[Artist - Song]"});
            EXPECT_EQ(fake::Statuses(), want);
            EXPECT_EQ(fake::Created("http://slow/").size(), cancellable ? 0u : 1u);
            if (then == Then::Play)
                EXPECT_EQ(fake::Playing(), std::set<std::uint32_t>{Only("http://b/")});
            else
                EXPECT_THAT(fake::Playing(), IsEmpty());
            engine->Stop();
        }
    }
    // After a cancel, Play connects as usual.
    NextCase();
    fake::Script("http://b/", Station());
    engine->Play("http://b/");
    Settle();
    EXPECT_EQ(fake::Playing().size(), 1u);
}

// The worker is blocked in a synchronous send (the window is busy) when the window
// thread cancels: Play and Stop return at once, and once the send returns the worker
// sends nothing more, frees nothing twice and plays nothing.
TEST_F(Engine, CancelWhileTheWorkerWaitsForTheWindow) {
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "Stop" : "Play");
        NextCase();
        fake::StreamScript filling = Station();
        // At a constant 10 percent the loop would go on for up to 1000 passes, so a worker that
        // missed the cancel would report "buffering 10" again and again.
        filling.passes.assign(1000, fake::Positions{100, 10, 0});
        fake::Script("http://a/", filling);
        fake::Script("http://b/", Station());
        fake::HoldSends(StatusBuffering);
        engine->Play("http://a/");
        // A status is logged before its sender blocks, so from here on the first "buffering 10" is
        // in the log and the worker is stuck inside the send.
        ASSERT_TRUE(fake::WaitUntil([] { return fake::HeldSends() == 1; }));
        const std::uint32_t a = Only("http://a/");
        if (stop) {
            // The sends are released only after this call. If Stop or Play waited for the worker,
            // each would wait for the other and the test would hang here.
            engine->Stop();
        } else {
            engine->Play("http://b/");
        }
        fake::ReleaseSends();
        Settle();
        // After Play, Settle has waited for the worker of the second station only, so the release
        // of the first stream needs its own wait.
        ASSERT_TRUE(fake::WaitUntil([&] { return !fake::Live().count(a); }));
        const std::vector<std::string> st = fake::Statuses();
        EXPECT_EQ(std::count(st.begin(), st.end(), "buffering 10"), 1);
        EXPECT_FALSE(fake::Logged("ChannelPlay(" + std::to_string(a) + ",0)"));
        // The full list is compared only for Stop. After Play the second station adds its own
        // statuses, so the end state is checked instead.
        if (stop)
            EXPECT_EQ(st, (std::vector<std::string>{"connecting", "server[HTTP/1.0 200 OK]", "buffering 10"}));
        else
            EXPECT_EQ(fake::Playing(), std::set<std::uint32_t>{Only("http://b/")});
        engine->Stop();
    }
}

// Quick sequences of Play and Stop from the window thread, with workers at every
// stage: afterwards exactly the last address plays and every other stream is freed.
// The window thread cancels (Stop, or Play of another station, whose worker frees the
// old stream) while the worker holds a text of its stream, which the library frees
// with the stream: the stream is freed only once the worker has its copy. Reading
// the freed text is what the sanitizer builds report; every build checks the rest.
TEST_F(Engine, CancelWhileTheWorkerReadsTheStreamsTexts) {
    // Set by the worker when it reaches the wanted query and polled by the test thread, hence
    // atomic. The hook below holds references to both variables, so each case waits for its stream
    // to be freed before they are reused or go out of scope.
    std::atomic<bool> reading{false};
    std::atomic<std::uint32_t> wanted{0};
    for (const std::uint32_t kind : {std::uint32_t{KSBASS_TAG_ICY}, std::uint32_t{KSBASS_TAG_META}}) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(testing::Message() << (kind == KSBASS_TAG_ICY ? "ICY tags, " : "metadata, ")
                                            << (stop ? "Stop" : "Play"));
            NextCase();
            reading = false;
            wanted = kind;
            fake::StreamScript a = Station();
            a.afterTags = [&](std::uint32_t k) {
                // Queries of the other kind pass straight through, and the exchange lets only the
                // first matching query hold the text.
                if (k != wanted.load() || reading.exchange(true)) return;
                // The text is held until its stream is freed, or long enough for a
                // free that does not wait to have come.
                const std::string freed = "StreamFree(" + std::to_string(fake::Created("http://a/").at(0)) + ")";
                // The limit is what normally ends the wait: a free that waits for the worker
                // cannot come while this hook runs. If the free does come early, the loop ends at
                // once and the worker goes on to read a text that is already gone.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                while (!fake::Logged(freed) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            fake::Script("http://a/", a);
            fake::Script("http://b/", Station());
            engine->Play("http://a/");
            // Makes sure the cancel below falls into the time the worker holds the text.
            ASSERT_TRUE(fake::WaitUntil([&] { return reading.load(); }));
            if (stop)
                engine->Stop();
            else
                engine->Play("http://b/");
            Settle();
            const std::uint32_t handle = Only("http://a/");
            WaitLogged("StreamFree(" + std::to_string(handle) + ")");
            EXPECT_FALSE(fake::Logged("ChannelPlay(" + std::to_string(handle) + ",0)"));
            if (stop)
                EXPECT_THAT(fake::Playing(), IsEmpty());
            else
                EXPECT_EQ(fake::Playing(), std::set<std::uint32_t>{Only("http://b/")});
        }
    }
    engine->Stop();
}

TEST_F(Engine, RapidPlayAndStopLeavesExactlyTheLastAddressPlaying) {
    const std::vector<std::string> urls = {"http://a/", "http://b/", "http://c/"};
    for (const std::string& u : urls) {
        fake::StreamScript s = Station();
        // Gives 10, 30, 60 and 90 percent, so a worker passes through four rounds of queries and
        // sends in which a cancel can reach it.
        s.passes = {{100, 10, 0}, {100, 30, 0}, {100, 60, 0}, {100, 90, 0}};
        fake::Script(u, s);
    }
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        std::string last;
        for (int step = 0; step < 6; ++step) {
            // A fixed pattern instead of random numbers, so a failing round can be repeated. Round
            // 0 gives 0, 3, 2, 1, 0, 3: play a, stop, play c, play b, play a, and then a again,
            // since the last step turns 3 into index 0.
            const int pick = (round * 7 + step * 3) % 4;
            // The last step is always a Play, so every round must end with one station playing and
            // `last` is never empty. Rounds are not separated by NextCase, so each begins by
            // replacing the station of the round before.
            if (pick == 3 && step != 5) {
                engine->Stop();
            } else {
                last = urls[pick % 3];
                engine->Play(last);
            }
            // Gives the workers a chance to run at changing points of the sequence.
            if ((round + step) % 3 == 0) std::this_thread::yield();
        }
        Settle();
        // Cancelled workers may still be freeing their streams: only one stays.
        ASSERT_TRUE(fake::WaitUntil([] { return fake::Live().size() == 1; }));
        const std::set<std::uint32_t> playing = fake::Playing();
        ASSERT_EQ(playing.size(), 1u);
        EXPECT_EQ(fake::Url(*playing.begin()), last);
        // The engine's own handle has to agree with the fake's record, so a cancelled worker
        // cannot have left its handle behind.
        EXPECT_EQ(engine->CurrentStream(), *playing.begin());
        EXPECT_EQ(fake::DoubleFrees(), 0);
    }
}

// Play while a worker is still connecting, with each of Play's allocations failing
// in turn: Play throws std::bad_alloc or plays, never ends the process (a worker's
// thread destroyed by a throwing reallocation would), and the engine goes on.
TEST_F(Engine, PlayWithAFailingAllocation) {
    bool completed = false;
    for (std::size_t n = 0; !completed && n < 200; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of Play fails");
        fake::ReleaseAll();
        engine.reset();
        fake::Reset();
        engine = std::make_unique<TVAudio>(fake::Api());
        engine->Wnd = TestWnd;
        AudioEngine = engine.get();
        fake::StreamScript slow = Station();
        slow.block = true;
        fake::Script("http://slow/", slow);
        fake::Script("http://b/", Station());
        engine->Play("http://slow/");
        WaitLogged("# blocked(http://slow/)");

        bool threw = false;
        failing::FailAllocation(n);
        try {
            engine->Play("http://b/");
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool failed = failing::Disarm();
        completed = !failed;
        EXPECT_EQ(threw, failed) << "the failed allocation went unnoticed";

        // Whatever failed, the next Play plays and nothing is left over.
        engine->Play("http://b/");
        Settle();
        ASSERT_TRUE(fake::WaitUntil([] { return fake::Playing("http://b/"); }));
        engine->Stop();
        ASSERT_TRUE(fake::WaitUntil([] { return fake::Live().empty(); })) << "a stream was never freed";
        EXPECT_EQ(fake::DoubleFrees(), 0);
    }
    EXPECT_TRUE(completed) << "Play still failed at its 200th allocation";
}

// Backtraces and per-thread figures tell the worker from the library's threads.
TEST_F(Engine, TheWorkerThreadIsNamed) {
    fake::StreamScript slow = Station();
    slow.block = true;
    fake::Script("http://slow/", slow);
    EXPECT_THAT(fake::ThreadNames(), Not(Contains("ks-connect")));
    engine->Play("http://slow/");
    WaitLogged("# blocked(http://slow/)");
    EXPECT_THAT(fake::ThreadNames(), Contains("ks-connect"));
    engine->Stop();
    Settle();
}

// The engine goes away (as in tests) while its worker is still in the library: the
// worker, whose window reads AudioEngine as the worker sends, is joined before the
// engine stops being the process's. The sanitizer builds see the race; every build
// sees the status that the stale engine could no longer drop.
TEST_F(Engine, DestroyedWhileItsWorkerStillSends) {
    fake::StreamScript slow = Station();
    slow.block = true;
    slow.cancellable = false;  // its stream came just as the engine went away
    slow.statusLines = {"HTTP/1.0 200 LATE"};
    fake::Script("http://slow/", slow);
    engine->Play("http://slow/");
    WaitLogged("# blocked(http://slow/)");
    std::jthread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake::Release("http://slow/");
    });
    engine.reset();
    release.join();
    EXPECT_TRUE(fake::Logged("# stale server[HTTP/1.0 200 LATE]"));
    EXPECT_THAT(fake::Statuses(), ElementsAre("connecting"));
}

// Closing the window ends the process while a worker is stuck connecting.
TEST(EngineExit, ExitDoesNotWaitForAPendingConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake::Reset();
            sys::SetHandlers({});  // the real exit
            fake::StreamScript slow;
            slow.block = true;
            fake::Script("http://slow/", slow);
            AudioEngine = new TVAudio(fake::Api());
            AudioEngine->Play("http://slow/");
            // A wait that ran out ends the child with 8 instead of 0.
            if (!fake::WaitUntil([] { return fake::Logged("# blocked(http://slow/)"); })) std::_Exit(8);
            sys::ExitProcess(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
