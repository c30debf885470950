#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Servers.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Polls `check` until it holds or `timeout` passes.
template <class F>
bool Eventually(F check, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// The non-empty ICY metadata blocks of a body read with icy-metaint `metaint`.
std::vector<std::string> MetadataBlocks(const std::string& body, size_t metaint) {
    std::vector<std::string> blocks;
    for (size_t at = metaint; at < body.size();) {
        size_t len = static_cast<unsigned char>(body[at]) * 16u;
        if (at + 1 + len > body.size()) break;
        std::string block = body.substr(at + 1, len);
        if (len) blocks.push_back(block.substr(0, block.find('\0')));
        at += 1 + len + metaint;
    }
    return blocks;
}

bool HasMp3Sync(const std::string& body) {
    for (size_t i = 0; i + 1 < body.size(); ++i)
        if (static_cast<unsigned char>(body[i]) == 0xFF && (static_cast<unsigned char>(body[i + 1]) & 0xE0) == 0xE0)
            return true;
    return false;
}

class IcecastTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new IcecastServer;
        ASSERT_TRUE(server_->Start()) << server_->Error();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static IcecastServer* server_;
};
IcecastServer* IcecastTest::server_ = nullptr;

}  // namespace

TEST_F(IcecastTest, EveryMountAnswersWithAudioAndStationHeaders) {
    ASSERT_NE(server_, nullptr);
    struct Case { const char* mount; const char* contentType; const char* br; std::string magic; };
    const Case cases[] = {
        {"mp3", "audio/mpeg", "128", ""},
        {"aac", "audio/aac", "128", ""},
        {"ogg", "application/ogg", "128", "OggS"},
        {"opus", "audio/ogg", "96", "OggS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        HttpReply r = HttpGet(server_->Url(c.mount), 8000, 10s, {"Icy-MetaData: 1"});
        EXPECT_EQ(r.status, 200) << r.statusLine;
        EXPECT_EQ(r.Header("Content-Type"), c.contentType);
        EXPECT_EQ(r.Header("icy-name"), "Kestrune Test Radio");
        EXPECT_EQ(r.Header("icy-genre"), "Test Genre");
        EXPECT_EQ(r.Header("icy-br"), c.br);
        EXPECT_EQ(std::to_string(IcecastServer::Bitrate(c.mount)), c.br);
        EXPECT_EQ(r.body.size(), 8000u);   // burst-on-connect: audio at once
        if (!c.magic.empty()) {
            EXPECT_EQ(r.body.substr(0, 4), c.magic);
        } else {
            EXPECT_TRUE(HasMp3Sync(r.body));   // MPEG audio and ADTS share the 12-bit sync
            EXPECT_EQ(r.Header("icy-metaint"), "16000");
        }
    }
    EXPECT_EQ(HttpGet(server_->Url("/none.mp3"), 100, 5s).status, 404);
}

TEST_F(IcecastTest, TitleChangesReachStatusAndListeners) {
    ASSERT_NE(server_, nullptr);
    // The title set before the server reported ready is the first metadata a listener gets.
    HttpReply first = HttpGet(server_->Url("mp3"), 16000 + 4096, 10s, {"Icy-MetaData: 1"});
    std::vector<std::string> blocks = MetadataBlocks(first.body, 16000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], "StreamTitle='Test Artist - First Title';");

    const std::string title = "Second Artist - Song; with 'quotes' & \xE9";   // bytes pass as given
    ASSERT_TRUE(server_->SetTitle("mp3", title)) << server_->Error();
    EXPECT_TRUE(Eventually([&] { return server_->StatusJson().find("Song; with 'quotes'") != std::string::npos; }));
    // Icecast ties a title to the audio received after it, so a new listener meets
    // it only after the burst of older audio (64 KiB, four blocks).
    HttpReply next = HttpGet(server_->Url("mp3"), 7 * 16000, 20s, {"Icy-MetaData: 1"});
    blocks = MetadataBlocks(next.body, 16000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back(), "StreamTitle='" + title + "';");

    for (const char* mount : {"aac", "ogg", "opus"}) {
        SCOPED_TRACE(mount);
        EXPECT_TRUE(server_->SetTitle(mount, std::string("Other - ") + mount)) << server_->Error();
    }
    EXPECT_FALSE(server_->SetTitle("wav", "x"));
    EXPECT_FALSE(server_->SetTitle("mp3", "two\nlines"));
}

TEST_F(IcecastTest, SourceAndServerDieAndComeBack) {
    ASSERT_NE(server_, nullptr);
    const int port = server_->Port();
    ASSERT_TRUE(server_->KillSource("aac")) << server_->Error();
    EXPECT_EQ(HttpGet(server_->Url("aac"), 100, 5s).status, 404);
    EXPECT_EQ(HttpGet(server_->Url("mp3"), 100, 5s).status, 200);   // the others play on
    ASSERT_TRUE(server_->RestartSource("aac")) << server_->Error();
    EXPECT_EQ(HttpGet(server_->Url("aac"), 100, 5s).status, 200);

    ASSERT_TRUE(server_->KillServer()) << server_->Error();
    EXPECT_FALSE(HttpGet(server_->Url("mp3"), 100, 5s).connected);
    ASSERT_TRUE(server_->RestartServer()) << server_->Error();
    EXPECT_EQ(server_->Port(), port);
    for (const char* mount : {"mp3", "aac", "ogg", "opus"}) {
        SCOPED_TRACE(mount);
        EXPECT_EQ(HttpGet(server_->Url(mount), 100, 5s).status, 200);
    }
}

TEST(Icecast, OptionsShapeTheServer) {
    IcecastOptions options;
    options.mounts = {"mp3"};
    options.burstSize = 0;
    options.stationName = "Other Station";
    IcecastServer server;
    ASSERT_TRUE(server.Start(options)) << server.Error();
    // Without a burst a new listener gets only what the source sends from then on:
    // under a second of 128 kbit/s, far below Icecast's usual 64 KiB.
    HttpReply r = HttpGet(server.Url("mp3"), 65536, 700ms);
    EXPECT_EQ(r.Header("icy-name"), "Other Station");
    EXPECT_LT(r.body.size(), 32768u);
    EXPECT_EQ(HttpGet(server.Url("aac"), 100, 5s).status, 404);

    IcecastServer unknown;
    options.mounts = {"wav"};
    EXPECT_FALSE(unknown.Start(options));
}
