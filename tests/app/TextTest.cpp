// How 8-bit texts from stations become screen text: UTF-8 and Windows-1252 run by run,
// and, for song titles, the references Icecast writes for characters its mount's
// charset lacks.
#include <TVTextUnit.h>

#include <gtest/gtest.h>

#include <QStringDecoder>

#include <string>

namespace {

std::string Utf8(const QString& text) { return text.toStdString(); }

// What the song line showed before texts were decoded run by run: UTF-8 for the whole
// text when it is valid UTF-8, else Windows-1252 for the whole text.
QString WholeTextDecoding(std::string_view text) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (!utf8.hasError()) return decoded;
    QString result;
    for (char ch : text) result += FromAnsi(std::string(1, ch));
    return result;
}

}  // namespace

TEST(SongText, Cases) {
    struct Case {
        const char* title;  // as the station sends it
        const char* want;   // the song line, UTF-8
    };
    const Case cases[] = {
        {"", ""},
        {"Artist - Song", "Artist - Song"},
        // Pure UTF-8, pure Windows-1252 (with its own 0x80..0x9F), and both in one text.
        {"Mot\xc3\xb6rhead \xe2\x80\x93 Caf\xc3\xa9", "Mot\xc3\xb6rhead \xe2\x80\x93 Caf\xc3\xa9"},
        {"Mot\xf6rhead \x96 Caf\xe9", "Mot\xc3\xb6rhead \xe2\x80\x93 Caf\xc3\xa9"},
        {"\x80\x85\x93x\x94 \x81\x8d", "\xe2\x82\xac\xe2\x80\xa6\xe2\x80\x9cx\xe2\x80\x9d \xc2\x81\xc2\x8d"},
        {"Mot\xf6rhead - Caf\xc3\xa9", "Mot\xc3\xb6rhead - Caf\xc3\xa9"},  // Latin-1 artist, UTF-8 title
        {"\xe9t\xe9 \xf0\x9f\x8e\xb5 \xd0\x9c\xd0\xb8\xd1\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5 \xd0\x9c\xd0\xb8\xd1\x80"},
        // Bytes that start no well-formed sequence are Windows-1252, each on its own.
        {"Caf\xc3", "Caf\xc3\x83"},                                        // cut short at the end
        {"\xe2\x82" "A", "\xc3\xa2\xe2\x80\x9a" "A"},                      // cut short before a letter
        {"\xc0\x80", "\xc3\x80\xe2\x82\xac"},                              // overlong
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},                  // a surrogate
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xe2\x82\xac\xe2\x82\xac"},  // past U+10FFFF
        {"\xef\xbb\xbfSong", "Song"},                                      // a leading byte-order mark goes
        {"A\xef\xbb\xbf", "A\xef\xbb\xbf"},                                // elsewhere it stays
        // Numeric references, decimal and hexadecimal, and the five entities.
        {"Mot&#246;rhead &#8211; Caf&#xe9;", "Mot\xc3\xb6rhead \xe2\x80\x93 Caf\xc3\xa9"},
        {"&#xE9;&#xe9;&#00233;&#x1F3B5;&#x10FFFF;", "\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x8e\xb5\xf4\x8f\xbf\xbf"},
        {"Tom &amp; Jerry &lt;live&gt; &quot;x&quot; &apos;y&apos;", "Tom & Jerry <live> \"x\" 'y'"},
        {"Caf\xe9 &#8211; Mot\xc3\xb6rhead", "Caf\xc3\xa9 \xe2\x80\x93 Mot\xc3\xb6rhead"},  // with both encodings
        // A lone "&" and everything that is not a well-formed reference stay as they are.
        {"Rock & Roll", "Rock & Roll"},
        {"AT&T&", "AT&T&"},
        {"&&amp;", "&&"},
        {"&#; &#x; &#12 &#12 ; &#12a; &#-1; &# 65; & #65;", "&#; &#x; &#12 &#12 ; &#12a; &#-1; &# 65; & #65;"},
        {"&#X41; &#x41 &amp &AMP; &nbsp; &eacute; &#xg;", "&#X41; &#x41 &amp &AMP; &nbsp; &eacute; &#xg;"},
        // References to what is no character XML allows.
        {"&#0; &#x0; &#1; &#31; &#xFFFE; &#xFFFF;", "&#0; &#x0; &#1; &#31; &#xFFFE; &#xFFFF;"},
        {"&#xD800; &#55296; &#xDFFF; &#xD83C;&#xDFB5;", "&#xD800; &#55296; &#xDFFF; &#xD83C;&#xDFB5;"},
        {"&#x110000; &#1114112; &#99999999999999999999; &#xFFFFFFFFF;",
         "&#x110000; &#1114112; &#99999999999999999999; &#xFFFFFFFFF;"},
        {"a&#9;b&#10;c", "a\tb\nc"},
        // Decoded once: what a reference yields is text, never read as a reference again.
        {"&#38;amp; &amp;#8211; &amp;amp;", "&amp; &#8211; &amp;"},
        {"&#60;b&#62;bold&lt;/b&gt;", "<b>bold</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(Utf8(SongText(c.title)), c.want);
    }
}

// Other texts (a station's name, the memo, the catalog) are decoded the same way, but
// their references are theirs: only song titles come with Icecast's.
TEST(FromAnsi, DecodesRunByRunAndLeavesReferences) {
    EXPECT_EQ(Utf8(FromAnsi("Mot\xf6rhead - Caf\xc3\xa9")), "Mot\xc3\xb6rhead - Caf\xc3\xa9");
    EXPECT_EQ(Utf8(FromAnsi("A &amp; B &#8211;")), "A &amp; B &#8211;");
}

// A text that is all UTF-8 or all Windows-1252 shows exactly as it did when the whole
// text was decoded one way: every text of one or two bytes, and texts of three and four
// bytes that start above 0x7F, their later bytes around the limits of the tables.
TEST(FromAnsi, CleanTextsShowAsBefore) {
    std::string text;
    int compared = 0;
    const auto same = [&] {
        ++compared;
        return FromAnsi(text) == WholeTextDecoding(text);
    };
    const auto validUtf8 = [](std::string_view bytes) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
        return !utf8.hasError();
    };
    // All UTF-8, or no well-formed sequence of more than one byte anywhere in it.
    const auto clean = [&] {
        if (validUtf8(text)) return true;
        for (std::size_t i = 0; i < text.size(); ++i)
            for (std::size_t n = 2; i + n <= text.size(); ++n)
                if (static_cast<unsigned char>(text[i]) >= 0xC0 && validUtf8(std::string_view(text).substr(i, n)))
                    return false;
        return true;
    };
    const int edges[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF, 0xC0, 0xC3, 0xE2, 0xF0, 0xFF};
    for (int a = 1; a < 256; ++a) {
        text.assign(1, char(a));
        ASSERT_TRUE(same()) << a;
        for (int b = 1; b < 256; ++b) {
            text.assign({char(a), char(b)});
            ASSERT_TRUE(same()) << a << " " << b;
            if (a < 0x80) continue;
            for (int c : edges) {
                text.assign({char(a), char(b), char(c)});
                if (clean()) {
                    ASSERT_TRUE(same()) << a << " " << b << " " << c;
                }
                if (a < 0xF0) continue;
                for (int d : edges) {
                    text.assign({char(a), char(b), char(c), char(d)});
                    if (clean()) {
                        ASSERT_TRUE(same()) << a << " " << b << " " << c << " " << d;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 100000);
}

// Outside input of any size: long runs of what the decoders look ahead on are each
// read once. 4 MiB each: a decoder that read on from every "&" again would take hours
// here and meet the test's time-out.
TEST(SongText, LongTitles) {
    const std::size_t n = 1 << 22;
    struct Case {
        std::string title;
        std::string want;
    };
    std::string digits = "&#" + std::string(n, '0') + "65;";
    std::string noEnd;
    for (std::size_t i = 0; i < n / 4; ++i) noEnd += "&#12";
    std::string refs, amps;
    for (std::size_t i = 0; i < n / 5; ++i) refs += "&#38;", amps += "&";
    const Case cases[] = {
        {digits, "A"},                                                 // leading zeros are well-formed
        {noEnd, noEnd},                                                // no ";" anywhere
        {std::string(n, '&'), std::string(n, '&')},
        {refs, amps},
        {std::string(n, '\xc3'), [&] { std::string s; for (std::size_t i = 0; i < n; ++i) s += "\xc3\x83"; return s; }()},
        {"&#" + std::string(n, '9') + ";", "&#" + std::string(n, '9') + ";"},  // far past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 12));
        EXPECT_EQ(Utf8(SongText(c.title)), c.want);
    }
}
