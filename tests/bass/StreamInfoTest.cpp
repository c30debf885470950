#include "StreamInfo.h"

#include <gtest/gtest.h>

namespace {

using namespace ksbass;

TEST(StreamInfo, ContainerFromContentType) {
    struct Case { const char* type; Container want; };
    // Upper and lower case count the same, and whatever follows a semicolon is dropped before the
    // type is matched.
    const Case cases[] = {
        {"audio/mpeg", Container::Mp3},
        {"Audio/MPEG; charset=x", Container::Mp3},
        {"audio/aacp", Container::Adts},
        {"audio/aac", Container::Adts},
        {"application/ogg", Container::Ogg},
        {"audio/ogg", Container::Ogg},
        {"", Container::Unknown},
        {"text/html", Container::Unknown},
        {"audio/x-mpegurl", Container::Unknown},  // a playlist, not audio
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ContainerFromContentType(c.type), c.want);
    }
}

TEST(StreamInfo, HeadersAndTagBlock) {
    ResponseHeaders h;
    h.lines = {"Content-Type: audio/mpeg", "icy-name: Jazz Radio", "ICY-BR:128", "icy-metaint:16000"};
    // Names match in either case, and the value comes without the blank after the colon:
    // "ICY-BR:128" and "icy-name: Jazz Radio" are both read.
    EXPECT_EQ(h.Value("icy-br").value_or("?"), "128");
    EXPECT_EQ(h.Value("Icy-Name").value_or("?"), "Jazz Radio");
    EXPECT_FALSE(h.Value("icy-genre"));
    EXPECT_TRUE(h.HasIcyHeader());
    // Lines pass as received, each NUL-terminated, then an empty string.
    const std::string block = TagBlock(h.lines);
    static const char want[] = "Content-Type: audio/mpeg\0icy-name: Jazz Radio\0ICY-BR:128\0icy-metaint:16000\0";
    EXPECT_EQ(block, std::string(want, sizeof want));  // with the literal's own NUL: the empty string
    ResponseHeaders plain;
    // Here "icy-" stands only inside a value, which must not count as an ICY header.
    plain.lines = {"Content-Type: audio/mpeg", "Server: x-icy-server"};
    EXPECT_FALSE(plain.HasIcyHeader());
}

TEST(StreamInfo, IcyTagLineAsHttpMeansIt) {
    struct Case { const char* line; const char* want; };
    const Case cases[] = {
        {"icy-name:Jazz", "icy-name:Jazz"},
        {"icy-name: MPD httpd MP3", "icy-name:MPD httpd MP3"},   // mpd, liquidsoap's harbor
        {"Icy-Br:  128 ", "icy-br:128"},
        {"ICY-NAME:\tTab\t", "icy-name:Tab"},
        {"icy-name:", "icy-name:"},
        {"icy-name:   ", "icy-name:"},
        {"icy-url:http://a.example/x:1", "icy-url:http://a.example/x:1"},  // the first colon ends the name
        {"icy-description: a  b ", "icy-description:a  b"},                // blanks inside stay
        {"Content-Type: audio/mpeg", "content-type:audio/mpeg"},
        {"no colon here", "no colon here"},
    };
    for (const Case& c : cases) EXPECT_EQ(IcyTagLine(c.line), c.want) << c.line;
}

TEST(StreamInfo, Numbers) {
    struct Case { const char* text; uint32_t want; };
    // Digits are read up to the first other character, so "128,128" gives 128. A number too large
    // for 32 bits gives 0, not a wrapped remainder.
    const Case cases[] = {{"128", 128}, {" 64", 64}, {"128,128", 128}, {"", 0}, {"x1", 0}, {"99999999999", 0}};
    for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.want) << c.text;
    // 128 kbit/s is 16000 bytes a second, times 1000 ms. At 320 and 60 s the result would be
    // 2400000, so the upper limit of 1048576 applies.
    EXPECT_EQ(BufferBytes(128, 1000, 2048, 1 << 20), 16000u);
    EXPECT_EQ(BufferBytes(8, 1000, 2048, 1 << 20), 2048u);  // never tiny
    EXPECT_EQ(BufferBytes(320, 60000, 2048, 1 << 20), 1u << 20);
    // Reconnect waits: doubling from the first, capped, never wrapping round.
    struct Backoff { uint32_t first, attempt, want; };
    // 1000 doubled four times is 16000. Attempts 40 and 99 would shift past 32 bits and must still
    // end at the cap.
    const Backoff waits[] = {{1000, 0, 1000}, {1000, 4, 16000}, {60000, 99, 600000}, {1, 40, 600000}};
    for (const Backoff& b : waits) EXPECT_EQ(BackoffMs(b.first, b.attempt, 600000), b.want) << b.first << " " << b.attempt;
}

TEST(StreamInfo, APausedTransferRestsAboveWhatThePlayerWaitsFor) {
    // The most the decoder may have taken without the transfer going on again, for
    // every buffer size from the smallest to the largest of the ladder at 600 ms and
    // beyond: the fill the player computes (truncating) is still above 75.
    for (uint32_t limit = 2048; limit <= 400000; ++limit) {
        const uint32_t taken = ResumeRoom(limit) - 1;
        const uint64_t percent = uint64_t{limit - taken} * 100 / limit;
        ASSERT_GT(percent, 75u) << "a buffer of " << limit << " bytes rests at " << percent << " %";
    }
}

TEST(StreamInfo, TitleFromComments) {
    EXPECT_EQ(TitleFromComments("Art", "Song"), "StreamTitle='Art - Song';");
    EXPECT_EQ(TitleFromComments("", "Song"), "StreamTitle='Song';");
    EXPECT_EQ(TitleFromComments("Art", ""), "StreamTitle='Art';");
    EXPECT_EQ(TitleFromComments("", ""), "");
    // What would end a title early comes with the title's length.
    EXPECT_EQ(TitleFromComments("A';B", "C"), "StreamTitleLength='8';StreamTitle='A';B - C';");
    EXPECT_EQ(TitleFromComments("", "x';StreamUrl='y"), "StreamTitleLength='15';StreamTitle='x';StreamUrl='y';");
    EXPECT_EQ(TitleFromComments("", "Rock 'n' Roll; Live"), "StreamTitle='Rock 'n' Roll; Live';");
}

}  // namespace
