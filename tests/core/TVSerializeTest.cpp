#include <gtest/gtest.h>

#include <algorithm>

#include <ExpectedGenres.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestUtil.h"
#include "TVErrors.h"
#include "TVSerializeUnit.h"

namespace {

const std::vector<std::string> kNoMessages;

struct Case {
    const char* text;
    std::optional<Tree> want;  // nullopt: no array
    std::vector<std::string> messages;
};

}  // namespace

TEST(Unserialize, Cases) {
    const Case cases[] = {
        {"", std::nullopt, {}},
        {"a:0;", std::nullopt, {}},
        {"a:1;k:1;x;s:3;a;b;", Tree{1, {{"x", "a;b"}}, {}}, {}},
        {"a:1;k:1;x;s:0;;", Tree{1, {{"x", ""}}, {}}, {}},
        {"a:2;k:1;x;s:1;1;k:1;x;s:1;2;", Tree{1, {{"x", "2"}}, {}}, {}},
        {"a:2;k:1;p;a:0;k:1;q;s:1;v;", Tree{1, {{"q", "v"}, {"p", ""}}, {}}, {}},
        {"a:1;k:1;x;s:1;y;k:1;z;s:1;w;", Tree{1, {{"x", "y"}, {"z", ""}}, {}}, {}},
        {"a:3;k:1;x;s:1;y;", Tree{1, {{"x", "y"}}, {}}, {}},
        {"a:2;k:1;x;s:1;y;k:1;0;a:1;k:1;z;s:1;w;", Tree{2, {{"x", "y"}}, {{"0", Tree{1, {{"z", "w"}}, {}}}}}, {}},
        {"a:1;k:1;x;k:1;y;s:1;z;", Tree{1, {{"y", "z"}, {"x", ""}}, {}}, {}},
        {"a:1;k:0;;s:1;y;", Tree{0, {}, {}}, {}},
        {"a:1;k:1;x;s:9;abc", Tree{1, {{"x", "abc"}}, {}}, {}},
        {"a:1;k:1;x;i:5;", Tree{0, {}, {}}, {}},
        {"a:x;", std::nullopt, {"fuck!"}},
        {"a:1;k:1", Tree{0, {}, {}}, {"fuck!2", "fuck!", "fuck!2", "fuck!"}},
        // The example of a map with a list and an empty string.
        {"a:2;k:4;Jazz;a:2;k:1;0;s:5;Swing;k:1;1;s:8;Big Band;k:4;Note;s:0;;",
         Tree{2, {{"Note", ""}}, {{"Jazz", Tree{2, {{"0", "Swing"}, {"1", "Big Band"}}, {}}}}}, {}},
        // Lengths are taken by count, so ';' and ':' inside keys and strings are plain text.
        {"a:1;k:3;a:1;s:4;k:1;;", Tree{1, {{"a:1", "k:1;"}}, {}}, {}},
        // Tags are exact; the character after the tag is not looked at.
        {"a-1;k+1;x;s 1;y;", Tree{1, {{"x", "y"}}, {}}, {}},
        {"A:1;k:1;x;s:1;y;", std::nullopt, {}},
        {"a:1;K:1;x;s:1;y;", Tree{0, {}, {}}, {}},
        // Leading zeros in a count.
        {"a:01;k:001;x;s:0001;y;", Tree{1, {{"x", "y"}}, {}}, {}},
        // Texts that do not begin with an array.
        {"s:1;x;", std::nullopt, {}},
        {"i:5;", std::nullopt, {}},
        {"k:1;x;s:1;y;", std::nullopt, {}},
        {"k:1;x;a:1;k:1;y;s:1;z;", std::nullopt, {}},
        // A header whose ';' is its first character, and an empty count.
        {";", std::nullopt, {"fuck!2", "fuck!"}},
        {"a:;", std::nullopt, {"fuck!"}},
        {"a;", std::nullopt, {"fuck!"}},
        // An array with no key inside an open array: stored under the empty key, and it
        // stays the open array for the rest of that level.
        {"a:2;a:1;k:1;x;s:1;y;k:1;z;s:1;w;", Tree{1, {}, {{"", Tree{2, {{"x", "y"}, {"z", "w"}}, {}}}}}, {}},
        // A repeated array key adds a second line; the newer child wins.
        {"a:2;k:1;g;a:1;k:1;0;s:1;a;k:1;g;a:1;k:1;0;s:1;b;", Tree{2, {{"g", "1"}}, {{"g", Tree{1, {{"0", "b"}}, {}}}}},
         {}},
        // A missing ';' is met again by every remaining repetition.
        {"a:2;x", Tree{0, {}, {}}, {"fuck!2", "fuck!", "fuck!2", "fuck!"}},
        // A bad length reads as 0, and the character that ends the string is cut off
        // anyway: here the 'k' of the next key, whose rest is then a header of no tag.
        {"a:2;k:1;x;s:?;k:1;y;s:1;z;", Tree{1, {{"x", ""}, {"y", ""}}, {}}, {"fuck!", "fuck!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MessageRecorder recorder;
        TVSerialize reader;
        const std::string text = c.text;
        const TVArrPtr got = reader.Unserialize(text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(recorder.Texts(), c.messages);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ExpectTree(got, *c.want);
        EXPECT_EQ(got->Name(), "");
    }
}

TEST(Unserialize, MessagesArePlainBoxesCaptionedWithTheAppTitle) {
    MessageRecorder recorder;
    TVSerialize().Unserialize("a:1;k:1");
    ASSERT_EQ(recorder.boxes.size(), 4u);
    for (const auto& box : recorder.boxes) {
        EXPECT_EQ(box.caption, "Kestrune");
        EXPECT_EQ(box.icon, sys::BoxIcon::None);
        EXPECT_EQ(box.owner, 0u);
    }
}

TEST(Unserialize, CountBeyondInt32Fails) {
    for (const char* text : {"a:2147483648;", "a:1;k:9999999999;x;s:1;y;", "a:1;k:1;x;s:2147483648;y;"}) {
        SCOPED_TRACE(text);
        MessageRecorder recorder;
        try {
            TVSerialize().Unserialize(text);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a valid integer value"), std::string::npos);
        }
    }
    MessageRecorder recorder;
    const TVArrPtr got = TVSerialize().Unserialize("a:2147483647;k:1;x;s:1;y;");
    ExpectTree(got, Tree{1, {{"x", "y"}}, {}});
}

TEST(Unserialize, HugeCountsOnAStuckHeaderEndAfterABoundedNumberOfMessages) {
    MessageRecorder recorder(1000);
    const TVArrPtr got = TVSerialize().Unserialize("a:2147483647;k:1;x;s:1;y;junk");
    ExpectTree(got, Tree{1, {{"x", "y"}}, {}});
    const std::vector<std::string> texts = recorder.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_LE(texts.size(), 64u);
    EXPECT_EQ(texts.size() % 2, 0u);
    EXPECT_EQ(texts[0], "fuck!2");
    EXPECT_EQ(texts[1], "fuck!");
}

namespace {

// Arrays nested `depth` deep, each under the key "n", the innermost holding leaf=1.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i == 0 ? "a:1;" : "k:1;n;a:1;";
    return text + "k:4;leaf;s:1;1;";
}

}  // namespace

TEST(Unserialize, NestingBound) {
    MessageRecorder recorder;
    const TVArrPtr deep = TVSerialize().Unserialize(Nested(TVSerialize::MaxDepth));
    TVArrPtr at = deep;
    for (int i = 1; i < TVSerialize::MaxDepth; ++i) {
        ASSERT_TRUE(at);
        at = at->GetArr("n");
    }
    ASSERT_TRUE(at);
    EXPECT_EQ(at->Get("leaf"), "1");

    EXPECT_THROW(TVSerialize().Unserialize(Nested(TVSerialize::MaxDepth + 1)), ENestingError);
    EXPECT_THROW(TVSerialize().Unserialize(Nested(1000000)), ENestingError);
    // A chain of keys nests too.
    std::string keys = "a:1;";
    for (int i = 0; i < 100000; ++i) keys += "k:1;x;";
    EXPECT_THROW(TVSerialize().Unserialize(keys), ENestingError);
    EXPECT_TRUE(recorder.boxes.empty());
}

// An array with no key takes the open array's place one level down, in the same
// level of the reader: a chain of them nests the result as deep as it is long.
TEST(Unserialize, KeylessArraysCountForTheNestingBound) {
    auto chain = [](int links) {
        std::string text = "a:2147483647;";
        for (int i = 0; i < links; ++i) text += "a:1;;";
        return text;
    };
    auto depthOf = [](TVArrPtr at) {
        int depth = 0;
        for (; at; at = at->GetArr("")) ++depth;
        return depth;
    };
    MessageRecorder recorder;  // each link's stray ';' is a malformed header
    // The outermost array and 255 links: as deep as the bound allows.
    EXPECT_EQ(depthOf(TVSerialize().Unserialize(chain(TVSerialize::MaxDepth - 1))), TVSerialize::MaxDepth);
    EXPECT_THROW(TVSerialize().Unserialize(chain(TVSerialize::MaxDepth)), ENestingError);
    EXPECT_THROW(TVSerialize().Unserialize(chain(200000)), ENestingError);
    // Key-less arrays and keyed ones together.
    std::string mixed = "a:1;";
    for (int i = 1; i < TVSerialize::MaxDepth; ++i) mixed += i % 2 ? "k:1;n;a:1;" : "a:1;";
    EXPECT_NO_THROW(TVSerialize().Unserialize(mixed + "k:1;x;s:1;y;"));
    EXPECT_THROW(TVSerialize().Unserialize(mixed + "a:1;k:1;x;s:1;y;"), ENestingError);
}

// The genre resource as the catalog generator's table lists it: 13 genres, the last
// one "News" empty.
TEST(Unserialize, GenreResourceShape) {
    const auto& genres = ExpectedGenreTree();
    auto item = [](char tag, const std::string& s) { return std::string(1, tag) + ":" + std::to_string(s.size()) + ";" + s + ";"; };
    std::string text = "a:" + std::to_string(genres.size()) + ";";
    for (const auto& [genre, subs] : genres) {
        text += item('k', genre) + "a:" + std::to_string(subs.size()) + ";";
        for (std::size_t i = 0; i < subs.size(); ++i) text += item('k', std::to_string(i)) + item('s', subs[i]);
    }
    ASSERT_EQ(text.size(), 1158u);
    ASSERT_EQ(text.substr(0, 39), "a:13;k:8;Pop/Rock;a:9;k:1;0;s:6;Oldies;");

    MessageRecorder recorder;
    const TVArrPtr tree = TVSerialize().Unserialize(text);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(recorder.boxes.empty());
    ASSERT_EQ(tree->Count(), 12);
    EXPECT_EQ(tree->GetArr("News"), nullptr);
    int subGenres = 0;
    for (int i = 0; i < tree->Count(); ++i) {
        const TVArrPtr genre = tree->GetArr(i);
        ASSERT_TRUE(genre) << i;
        EXPECT_EQ(genre->Name(), genres[static_cast<std::size_t>(i)].first);
        const auto& subs = genres[static_cast<std::size_t>(i)].second;
        ASSERT_EQ(genre->Count(), static_cast<int>(subs.size()));
        for (int k = 0; k < genre->Count(); ++k) EXPECT_EQ(genre->Get(k), subs[static_cast<std::size_t>(k)]);
        subGenres += genre->Count();
    }
    EXPECT_EQ(subGenres, 52);
}

// What the fuzzing finding below reads as.
constexpr int RegressionArrays = 32, RegressionLines = 73, RegressionDeepest = 30;
constexpr int RegressionNoSemicolon = 74, RegressionBadCount = 444;

// Found by fuzzing: 3,471 bytes of arrays nested under one key again and again. Every
// line of that key leads to its newest child, so a walk that went into a child once
// per line met hundreds of millions of lines. Read and walked, it is a small result.
TEST(Unserialize, NestedArraysUnderOneKeyFinding) {
    const std::string text = ReadTestData("unserialize-nested-arrays-one-key.bin");
    ASSERT_EQ(text.size(), 3471u);
    MessageRecorder recorder;
    const TVArrPtr got = TVSerialize().Unserialize(text);
    EXPECT_EQ(ShapeOf(got), (Shape{RegressionArrays, RegressionLines, RegressionDeepest}));
    const std::vector<std::string> texts = recorder.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "fuck!2"), RegressionNoSemicolon);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "fuck!"), RegressionBadCount);
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(RegressionNoSemicolon + RegressionBadCount));
}

namespace {

std::string Item(char tag, const std::string& s) {
    return std::string(1, tag) + ":" + std::to_string(s.size()) + ";" + s + ";";
}

// About `bytes` of text made of `unit` repeated, built by appending.
std::string Repeat(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// Counts the message boxes instead of keeping them: there are millions below.
class MessageCounter {
public:
    MessageCounter() {
        sys::Handlers handlers;
        handlers.messageBox = [this](const sys::MessageBoxRequest& request) {
            ++(request.text == "fuck!2" ? noSemicolon : request.text == "fuck!" ? badCount : other);
        };
        sys::SetHandlers(std::move(handlers));
    }
    ~MessageCounter() { sys::SetHandlers({}); }
    MessageCounter(const MessageCounter&) = delete;
    MessageCounter& operator=(const MessageCounter&) = delete;

    std::size_t noSemicolon = 0, badCount = 0, other = 0;
};

}  // namespace

// Each shape of input, up to 1 MiB of it, read once. A reader that copies the rest of
// the text per token, rescans it per header or repeats work per count would take
// minutes to hours here instead of a fraction of a second (the test's time-out
// catches it).
TEST(Unserialize, LargeInputsOfEveryShape) {
    constexpr std::size_t Size = 1u << 20;
    {
        SCOPED_TRACE("flat: one string per key");
        std::string text = "a:200000;";
        int keys = 0;
        while (text.size() < Size) text += Item('k', "key " + std::to_string(keys++)) + Item('s', "value");
        MessageRecorder recorder;
        const TVArrPtr got = TVSerialize().Unserialize(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Count(), keys);
        EXPECT_EQ(got->Get("key " + std::to_string(keys - 1)), "value");
        EXPECT_TRUE(recorder.boxes.empty());
    }
    {
        SCOPED_TRACE("arrays nested to the bound, over and over under one key");
        std::string nest;
        for (int i = 1; i < TVSerialize::MaxDepth; ++i) nest += "k:4;Jazz;a:1;";
        nest += "k:1;0;s:5;Swing;";
        const std::string text = "a:2147483647;" + Repeat(nest, Size);
        const int units = static_cast<int>((text.size() - 13) / nest.size());
        MessageRecorder recorder;
        const TVArrPtr got = TVSerialize().Unserialize(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Count(), units);
        // Every line of the top level leads to the newest chain, the only one reached.
        EXPECT_EQ(ShapeOf(got), (Shape{TVSerialize::MaxDepth, units + TVSerialize::MaxDepth - 1, TVSerialize::MaxDepth - 1}));
        EXPECT_TRUE(recorder.boxes.empty());
    }
    {
        SCOPED_TRACE("empty keys and strings: the most tokens per byte");
        // 8 MiB, 1.7 million tokens: copying what is left per token would move 7 TB.
        const std::string text = "a:2147483647;" + Repeat("k:0;;s:0;;", 8 * Size) + "k:1;x;s:1;y;";
        MessageRecorder recorder;
        ExpectTree(TVSerialize().Unserialize(text), Tree{1, {{"x", "y"}}, {}});
        EXPECT_TRUE(recorder.boxes.empty());
    }
    {
        SCOPED_TRACE("one long string");
        const std::string value(Size, 'v');
        const TVArrPtr got = TVSerialize().Unserialize("a:1;" + Item('k', "x") + Item('s', value));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Get("x"), value);
    }
    struct Malformed {
        const char* name;
        std::string unit;
        std::size_t noSemicolon, badCount;  // boxes per unit
    };
    const Malformed malformed[] = {
        {"headers of no count", "x;", 0, 1},
        {"headers that begin with ';'", ";", 1, 1},
        {"strings of no ';', each cut off by one character", "s", 1, 1},
    };
    for (const Malformed& m : malformed) {
        SCOPED_TRACE(m.name);
        // A quarter of the size: each unit is a message box or two, which cost more
        // than reading.
        const std::string units = Repeat(m.unit, Size / 4);
        const std::size_t n = units.size() / m.unit.size();
        MessageCounter counter;
        const TVArrPtr got = TVSerialize().Unserialize("a:2147483647;" + units);
        ExpectTree(got, Tree{0, {}, {}});
        // One repetition per unit: the messages grow with the text, never faster.
        EXPECT_EQ(counter.noSemicolon, n * m.noSemicolon);
        EXPECT_EQ(counter.badCount, n * m.badCount);
        EXPECT_EQ(counter.other, 0u);
    }
}
