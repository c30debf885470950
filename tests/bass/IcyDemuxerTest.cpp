#include "IcyDemuxer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ksbass::IcyDemuxer;

// A body as a server sends it: `metaint` audio bytes, then a block (given as
// the raw text, padded here; "" = a zero length byte), and so on.
std::string Body(uint32_t metaint, const std::vector<std::string>& blocks, char first = 'a') {
    std::string body;
    char c = first;
    for (const std::string& text : blocks) {
        for (uint32_t i = 0; i < metaint; ++i) body += static_cast<char>(c + i % 7);
        c = static_cast<char>(c + 1);
        const size_t len = (text.size() + 15) / 16;
        body += static_cast<char>(len);
        body += text;
        body.append(len * 16 - text.size(), '\0');
    }
    for (uint32_t i = 0; i < metaint / 2; ++i) body += 'z';  // a trailing partial interval
    return body;
}

struct Result {
    std::string audio;
    std::vector<IcyDemuxer::Change> changes;
};

Result Demux(uint32_t metaint, const std::string& body, std::vector<size_t> cuts) {
    IcyDemuxer demux(metaint);
    Result r;
    std::vector<uint8_t> out(body.size() + IcyDemuxer::kMaxHeld);
    size_t from = 0;
    cuts.push_back(body.size());
    for (size_t to : cuts) {
        const size_t n = demux.Feed(reinterpret_cast<const uint8_t*>(body.data()) + from, to - from, out.data(),
                                    r.changes);
        r.audio.append(reinterpret_cast<const char*>(out.data()), n);
        from = to;
    }
    return r;
}

TEST(IcyDemuxer, SameResultForEverySplit) {
    const std::string title255(255 * 16, 'q');  // the longest block there is
    const std::string quotes = "StreamTitle='It''s; \"odd\" ';StreamUrl='';";
    struct Case {
        const char* name;
        uint32_t metaint;
        std::vector<std::string> blocks;
        std::vector<std::string> wantTexts;  // the changes, in order
    };
    const Case cases[] = {
        {"plain", 16, {"StreamTitle='A - B';", "", "StreamTitle='A - B';", "StreamTitle='C';"},
         {"StreamTitle='A - B';", "StreamTitle='C';"}},
        {"metaint 1", 1, {"StreamTitle='X';", "", "StreamTitle='Y';"}, {"StreamTitle='X';", "StreamTitle='Y';"}},
        {"length 255 and quotes", 40, {title255, quotes, quotes}, {title255, quotes}},
        {"exact multiple of 16", 8, {std::string(16, 'k')}, {std::string(16, 'k')}},
        {"all padding is no change", 8, {std::string(), std::string(1, '\0')}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = Body(c.metaint, c.blocks);
        const Result whole = Demux(c.metaint, body, {});
        ASSERT_EQ(whole.audio.size(), c.metaint * c.blocks.size() + c.metaint / 2);
        EXPECT_EQ(whole.audio.find('\0'), std::string::npos);
        ASSERT_EQ(whole.changes.size(), c.wantTexts.size());
        for (size_t i = 0; i < c.wantTexts.size(); ++i) EXPECT_EQ(whole.changes[i].text, c.wantTexts[i]);
        for (size_t cut = 1; cut < body.size(); ++cut) {
            const Result split = Demux(c.metaint, body, {cut});
            ASSERT_EQ(split.audio, whole.audio) << "cut at " << cut;
            ASSERT_EQ(split.changes.size(), whole.changes.size()) << "cut at " << cut;
            for (size_t i = 0; i < split.changes.size(); ++i) {
                ASSERT_EQ(split.changes[i].text, whole.changes[i].text) << "cut at " << cut;
                ASSERT_EQ(split.changes[i].audioPos, whole.changes[i].audioPos) << "cut at " << cut;
            }
        }
        // One byte at a time.
        std::vector<size_t> every;
        for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
        EXPECT_EQ(Demux(c.metaint, body, every).audio, whole.audio);
    }
}

TEST(IcyDemuxer, ChangePositionsCountAudioOnly) {
    const std::string body = Body(100, {"StreamTitle='1';", "StreamTitle='2';", "", "StreamTitle='3';"});
    const Result r = Demux(100, body, {});
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_EQ(r.changes[0].audioPos, 100u);
    EXPECT_EQ(r.changes[1].audioPos, 200u);
    EXPECT_EQ(r.changes[2].audioPos, 400u);
}

TEST(IcyDemuxer, TextEndsAtFirstNulAndKeepsBytes) {
    // Bytes above 127 pass untouched; what follows a NUL inside a block is padding.
    std::string text = "StreamTitle='Caf\xE9';";
    text += '\0';
    text += "junk";
    const Result r = Demux(4, Body(4, {text}), {});
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].text, "StreamTitle='Caf\xE9';");
}

TEST(IcyDemuxer, NoMetaintIsAllAudio) {
    const std::string body = "abc\x01StreamTitle='x';";
    const Result r = Demux(0, body, {2});
    EXPECT_EQ(r.audio, body);
    EXPECT_TRUE(r.changes.empty());
}

TEST(IcyDemuxer, AnnouncedBlocksThatNeverComeLeaveTheAudioWhole) {
    // icy-metaint 16, then audio only: the byte after 16 is taken for a length
    // byte, what follows is no text (control bytes), so it is all audio, for
    // every split; nothing is held back for good and no title is made up.
    std::string body;
    for (int i = 0; i < 200; ++i) body += static_cast<char>((i * 37 + 11) % 256 == 0 ? 1 : (i * 37 + 11) % 256);
    body[16] = 3;                        // "a block of 48 bytes"
    body[17] = 'S';
    body[18] = '\x02';                   // not text
    const Result whole = Demux(16, body, {});
    EXPECT_EQ(whole.audio, body);
    EXPECT_TRUE(whole.changes.empty());
    for (size_t cut = 1; cut < body.size(); ++cut) {
        const Result split = Demux(16, body, {cut});
        ASSERT_EQ(split.audio, body) << "cut at " << cut;
        ASSERT_TRUE(split.changes.empty());
    }
    // Once a block of text has come, the server does send blocks: a later
    // block's odd bytes are its text.
    std::string odd = "StreamTitle='\x01';";
    const Result real = Demux(8, Body(8, {"StreamTitle='A';", odd}), {});
    ASSERT_EQ(real.changes.size(), 2u);
    EXPECT_EQ(real.changes[1].text, odd);
}

TEST(IcyDemuxer, EmptyPieceWithoutBuffersIsNothing) {
    for (uint32_t metaint : {0u, 16u}) {
        IcyDemuxer d(metaint);
        std::vector<IcyDemuxer::Change> changes;
        const uint8_t byte = 1;
        EXPECT_EQ(d.Feed(&byte, 0, nullptr, changes), 0u);
        EXPECT_TRUE(changes.empty());
    }
}

}  // namespace
