#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "CoreTestUtil.h"
#include "TVErrors.h"
#include "TVXmlUnit.h"

namespace {

// The text handed over, as start-up reads the catalog.
TVArrPtr Read(const std::string& utf8) { return XmlToArr(AnsiToWide(utf8)); }

// The text kept by the caller.
TVArrPtr ReadKept(const std::string& utf8) {
    const std::u16string kept = AnsiToWide(utf8);
    return XmlToArr(kept);
}

std::string ErrorOf(const std::string& utf8, TVArrPtr (*read)(const std::string&) = Read) {
    try {
        read(utf8);
    } catch (const EXmlError& e) {
        return e.what();
    }
    return "(no error)";
}

// What the fuzzing finding below reads as.
constexpr int RegressionArrays = 52, RegressionLines = 144, RegressionDeepest = 51;

}  // namespace

TEST(XmlToArr, Cases) {
    struct Case { const char* xml; Tree want; };
    const Case cases[] = {
        {"<root><a> 1 </a><b/><c><d>x</d></c></root>",
         Tree{3, {{"a", "1"}, {"b", ""}}, {{"c", Tree{1, {{"d", "x"}}, {}}}}}},
        {"<root><_5>v</_5></root>", Tree{1, {{"5", "v"}, {"_5", ""}}, {}}},
        {"<root><_5><x>1</x></_5></root>", Tree{1, {{"5", ""}}, {{"_5", Tree{1, {{"x", "1"}}, {}}}}}},
        {"<root><_5a>v</_5a></root>", Tree{1, {{"_5a", "v"}}, {}}},
        {"<root><_>v</_></root>", Tree{1, {{"_", "v"}}, {}}},
        {"<root><_x10>v</_x10></root>", Tree{1, {{"x10", "v"}}, {}}},
        {"<root><_-3>v</_-3></root>", Tree{1, {{"-3", "v"}}, {}}},
        {"<root><_2147483648>v</_2147483648><_-2147483648>w</_-2147483648></root>",
         Tree{2, {{"_2147483648", "v"}, {"-2147483648", "w"}}, {}}},
        {"<root><_5/></root>", Tree{1, {{"5", ""}}, {}}},  // the rule holds for empty elements too
        {"<root><a>1</a><a>2</a></root>", Tree{1, {{"a", "2"}}, {}}},
        {"<root><a><!-- n -->5</a></root>", Tree{1, {}, {{"a", Tree{0, {}, {}}}}}},
        {"<root><a><![CDATA[5]]></a></root>", Tree{1, {}, {{"a", Tree{0, {}, {}}}}}},
        {"<root><a><?pi x?></a></root>", Tree{1, {}, {{"a", Tree{0, {}, {}}}}}},
        {"<root><a>x<![CDATA[y]]></a></root>", Tree{1, {}, {{"a", Tree{0, {}, {}}}}}},
        // Attributes, comments, processing instructions and text directly inside the
        // document element produce nothing.
        {"<root x='1'>text<!-- c --><?p q?><a y='2'>v</a>more</root>", Tree{1, {{"a", "v"}}, {}}},
        {"<root><a>&amp;</a><b>&#x41;&lt;&#66;</b><c>a&amp;b</c></root>",
         Tree{3, {{"a", "&"}, {"b", "A<B"}, {"c", "a&b"}}, {}}},
        // Trimming: every character below 33 at both ends, nothing inside.
        {"<root><a>\t\r\n x  y \x01\x1f</a><b>   </b><c>\n</c></root>", Tree{3, {{"a", "x  y"}, {"b", ""}, {"c", ""}}, {}}},
        // Repeated arrays: the key reaches the newer child, both lines count.
        {"<root><s><n>1</n></s><s><n>2</n></s></root>", Tree{2, {{"s", "1"}}, {{"s", Tree{1, {{"n", "2"}}, {}}}}}},
        // A scalar after an array of the same name replaces the array's line.
        {"<root><s><n>1</n></s><s>v</s></root>", Tree{1, {{"s", "v"}}, {}}},
        // Text and elements mixed: the text goes, the elements stay.
        {"<root><a>x<b>1</b>y</a></root>", Tree{1, {}, {{"a", Tree{1, {{"b", "1"}}, {}}}}}},
        {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE root>\r\n<root><a>1</a></root>\r\n<!-- after -->",
         Tree{1, {{"a", "1"}}, {}}},
        {"<root/>", Tree{0, {}, {}}},
        {"<root>just text</root>", Tree{0, {}, {}}},
        // Names and values come out as UTF-8; the declared encoding is not consulted.
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><root><\xd1\x80\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbe>"
         "\xd0\x9c\xd0\xb0\xd1\x8f\xd0\xba</\xd1\x80\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbe></root>",
         Tree{1, {{"\xd1\x80\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbe", "\xd0\x9c\xd0\xb0\xd1\x8f\xd0\xba"}}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const TVArrPtr got = Read(c.xml);
        ExpectTree(got, c.want);
        EXPECT_EQ(got->Name(), "");
        ExpectTree(ReadKept(c.xml), c.want);
        std::u16string handed = AnsiToWide(c.xml);
        XmlToArr(std::move(handed));
        EXPECT_TRUE(handed.empty()) << "the handed-over text is freed";
    }
}

TEST(XmlToArr, UnderscoreRuleKeys) {
    struct Case { const char* name; const char* key; };
    const Case cases[] = {
        {"_007", "007"},         {"_0", "0"},
        {"_2147483647", "2147483647"},
        {"_xFFFFFFFF", "xFFFFFFFF"},  // the 32-bit pattern, read as signed
        {"_x100000000", "_x100000000"},
        {"_0x1f", "0x1f"},       {"_0X1F", "0X1F"},
        {"_0x", "_0x"},          {"_x", "_x"},
        {"_-", "_-"},            {"_-x1", "-x1"},
        {"_1e3", "_1e3"},        {"_1.5", "_1.5"},
        {"__5", "__5"},          {"_x1g", "_x1g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        const TVArrPtr got = Read("<root><" + n + ">v</" + n + "></root>");
        EXPECT_EQ(got->Count(), 1);
        EXPECT_EQ(got->Get(c.key), "v");
    }
}

TEST(IsInteger, Cases) {
    struct Case { const char* text; bool want; };
    const Case cases[] = {
        {"5", true},          {" 5", true},          {"   -5", true},      {"+5", true},
        {"$1F", true},        {"-$1f", true},        {"x10", true},       {"X10", true},
        {"0x10", true},       {"0X10", true},        {"+0xFFFFFFFF", true}, {"-0xffffffff", true},
        {"2147483647", true}, {"-2147483648", true}, {"000000000000002147483647", true},
        {"", false},          {" ", false},          {"-", false},        {"+", false},
        {"$", false},         {"0x", false},         {"x", false},        {"5 ", false},
        {"\t5", false},       {"2147483648", false}, {"-2147483649", false},
        {"0x100000000", false}, {"$G", false},       {"1e3", false},      {"1.0", false},
        {"--5", false},       {"+-5", false},        {"0x-1", false},     {"5x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml_detail::IsInteger(c.text), c.want);
    }
}

TEST(XmlToArr, EmptyTextYieldsAnEmptyArray) {
    const TVArrPtr got = XmlToArr(u"");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Count(), 0);
}

TEST(XmlToArr, LeadingByteOrderMarkIsSkipped) {
    ExpectTree(XmlToArr(u"\uFEFF<root><a>1</a></root>"), Tree{1, {{"a", "1"}}, {}});
}

// Whether white space between elements is kept as nodes must not matter: the
// catalog's layout (tabs, CR LF, stray empty lines) reads like the compact form.
TEST(XmlToArr, LayoutMakesNoDifference) {
    const std::string laid =
        "<?xml version=\"1.0\"?>\r\n<root>\r\n\t<id_25509>\r\n\r\n\t\t<station>\r\n\t\t\tA &amp; B\r\n\t\t</station>\r\n"
        "\t\t<bitrate>\r\n\r\n\t\t\t128\r\n\t\t</bitrate>\r\n\t\t<url>\r\n\t\t\thttp://h:8000/\r\n\t\t</url>\r\n"
        "\r\n\t</id_25509>\r\n\t<id_7>\r\n\t\t<station>\r\n\t\t\tC\r\n\t\t</station>\r\n\t</id_7>\r\n</root>";
    const std::string compact =
        "<root><id_25509><station>A &amp; B</station><bitrate>128</bitrate><url>http://h:8000/</url></id_25509>"
        "<id_7><station>C</station></id_7></root>";
    const Tree want{2, {}, {{"id_25509", Tree{3, {{"station", "A & B"}, {"bitrate", "128"}, {"url", "http://h:8000/"}}, {}}},
                            {"id_7", Tree{1, {{"station", "C"}}, {}}}}};
    ExpectTree(Read(laid), want);
    ExpectTree(Read(compact), want);
    // Positions follow document order.
    EXPECT_EQ(Read(laid)->GetArr(0)->Name(), "id_25509");
    EXPECT_EQ(Read(laid)->GetArr(1)->Name(), "id_7");
}

TEST(XmlToArr, MalformedTextFailsWithReasonLineAndExcerpt) {
    struct Case { const char* xml; int line; const char* excerpt; };
    const Case cases[] = {
        {"<root>\n<a>\n</root>", 3, "</root>"},
        {"<root>\r\n\t<a>1</b>\r\n</root>", 2, "\t<a>1</b>"},
        {"<root><a>1</a>", 1, "<root><a>1</a>"},
        {"  ", 1, "  "},                                  // white space only
        {"<!-- only a comment -->", 1, "<!-- only a comment -->"},
        {"<a/>\n<b/>", 2, "<b/>"},                        // a second document element
        {"<a/>\njunk", 2, "junk"},                        // text outside the document element
        {"<root>\n<1a/></root>", 2, "<1a/></root>"},
        {"<root>\n<a>\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6</b>\n</root>",
         2,  // the first 40 characters, not bytes: "<a>" and 37 of the Cyrillic letters
         "<a>\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"
         "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"},
        {"<root><a>1234567890123456789012345678901234567890</b></root>", 1, "<root><a>1234567890123456789012345678901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const std::string message = ErrorOf(c.xml);
        EXPECT_EQ(ErrorOf(c.xml, ReadKept), message);
        const std::size_t first = message.find('\n');
        ASSERT_NE(first, std::string::npos) << message;
        EXPECT_GT(first, 0u) << "a reason comes first";
        EXPECT_EQ(message.substr(first + 1), "Line: " + std::to_string(c.line) + "\n" + c.excerpt);
    }
}

TEST(XmlToArr, NestingBound) {
    // Built by appending (every end tag is the same), so 100,000 levels cost 700 kB.
    auto nested = [](int depth) {
        std::string text;
        text.reserve(7 * static_cast<std::size_t>(depth) + 1);
        for (int i = 0; i < depth; ++i) text += "<e>";
        text += "v";
        for (int i = 0; i < depth; ++i) text += "</e>";
        return text;
    };
    // Depth XmlMaxDepth: the innermost element is a text element of the last array.
    TVArrPtr at = Read(nested(XmlMaxDepth));
    for (int i = 2; i < XmlMaxDepth; ++i) {
        ASSERT_TRUE(at) << i;
        at = at->GetArr("e");
    }
    ASSERT_TRUE(at);
    EXPECT_EQ(at->Get("e"), "v");

    EXPECT_THROW(Read(nested(XmlMaxDepth + 1)), ENestingError);
    EXPECT_THROW(Read(nested(100000)), ENestingError);
}

// Found by fuzzing: 5,262 bytes of elements that repeat the same few names at every
// level. Every line of a repeated name leads to the newest child of that name, so a
// walk that went into a child once per line met the lines of nested levels
// multiplied. Read and walked, it is a small result.
TEST(XmlToArr, RepeatedElementNamesFinding) {
    const std::string data = ReadTestData("xml-repeated-element-names.bin");
    ASSERT_EQ(data.size(), 5263u);
    // The first byte chose UTF-8 for the fuzzer; the rest is the text.
    ASSERT_EQ(data[0] % 2, 0);
    const std::string utf8 = data.substr(1);
    EXPECT_EQ(ShapeOf(Read(utf8)), (Shape{RegressionArrays, RegressionLines, RegressionDeepest}));
}

namespace {

// About `bytes` of `unit` repeated, built by appending.
std::string Repeat(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

}  // namespace

// Each shape of document, about 1 MiB of it, read once. A reader that copied a
// subtree per level, rescanned the text per node or converted it again per error
// check would take far longer than the test's time-out.
TEST(XmlToArr, LargeDocumentsOfEveryShape) {
    constexpr std::size_t Size = 1u << 20;
    {
        SCOPED_TRACE("flat: one text element per name");
        std::string xml = "<root>";
        int names = 0;
        while (xml.size() < Size) {
            const std::string name = "id_" + std::to_string(names++);
            xml += "<" + name + ">value</" + name + ">";
        }
        const TVArrPtr got = Read(xml + "</root>");
        EXPECT_EQ(got->Count(), names);
        EXPECT_EQ(got->Get("id_" + std::to_string(names - 1)), "value");
    }
    {
        SCOPED_TRACE("elements nested to the bound, over and over under one name");
        std::string nest;
        for (int i = 2; i <= XmlMaxDepth; ++i) nest += "<s>";
        nest += "v";
        for (int i = 2; i <= XmlMaxDepth; ++i) nest += "</s>";
        const std::string body = Repeat(nest, Size);
        const int units = static_cast<int>(body.size() / nest.size());
        const TVArrPtr got = Read("<root>" + body + "</root>");
        EXPECT_EQ(got->Count(), units);
        // Every line leads to the newest chain, the only one reached; its innermost
        // element is a text element.
        EXPECT_EQ(ShapeOf(got), (Shape{XmlMaxDepth - 1, units + XmlMaxDepth - 2, XmlMaxDepth - 2}));
    }
    {
        SCOPED_TRACE("one long text");
        const std::string value(Size, 'v');
        EXPECT_EQ(Read("<root><a>" + value + "</a></root>")->Get("a"), value);
    }
    {
        SCOPED_TRACE("comments and instructions beside the document element");
        const std::string around = Repeat("<!-- c --><?p?>\n", Size);
        EXPECT_EQ(Read(around + "<root><a>1</a></root>" + around)->Get("a"), "1");
    }
    {
        SCOPED_TRACE("an error at the end of many lines");
        const std::string lines = Repeat("<a>1</a>\n", Size);
        const std::string message = ErrorOf("<root>\n" + lines + "<a>1</b></root>");
        const std::size_t first = message.find('\n');
        ASSERT_NE(first, std::string::npos) << message;
        EXPECT_EQ(message.substr(first + 1),
                  "Line: " + std::to_string(lines.size() / 9 + 2) + "\n<a>1</b></root>");
    }
}

TEST(TextConversion, Utf8AndUtf16) {
    struct Case { std::string ansi; std::u16string wide; };
    const Case cases[] = {
        {"", u""},
        {"plain ASCII", u"plain ASCII"},
        {"\xd0\xaf\xd0\xb7", u"\u042F\u0437"},
        {"\xe2\x82\xac", u"\u20AC"},
        {"\xf0\x9f\x8e\xb5", u"\U0001F3B5"},  // outside the BMP: a surrogate pair
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ansi);
        EXPECT_EQ(AnsiToWide(c.ansi), c.wide);
        EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
    }
    // Non-ASCII at every offset around the eight- and four-unit ASCII runs.
    for (std::size_t before = 0; before < 20; ++before) {
        for (const auto& [ansi, wide] : {std::pair<std::string, std::u16string>{"\xd0\xb6", u"\u0436"},
                                         {"\xf0\x9f\x8e\xb5", u"\U0001F3B5"},
                                         {"\xef\xbf\xbd", std::u16string(1, u'\xDC00')}}) {
            const std::string a = std::string(before, 'a') + ansi + std::string(9, 'b');
            const std::u16string w = std::u16string(before, u'a') + wide + std::u16string(9, u'b');
            SCOPED_TRACE(before);
            EXPECT_EQ(WideToAnsi(w), a);
            if (wide.size() != 1 || wide[0] != u'\xDC00') {  // a lone surrogate has no way back
                EXPECT_EQ(AnsiToWide(a), w);
            }
        }
    }
    // Broken input turns into U+FFFD, one per byte or lone surrogate.
    EXPECT_EQ(AnsiToWide("a\xff" "b"), u"a\uFFFDb");
    EXPECT_EQ(AnsiToWide("\xd0"), u"\uFFFD");                   // cut short
    EXPECT_EQ(AnsiToWide("\xc0\xaf"), u"\uFFFD\uFFFD");         // overlong
    EXPECT_EQ(AnsiToWide("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
    EXPECT_EQ(WideToAnsi(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
    EXPECT_EQ(WideToAnsi(std::u16string{u'\xDC00', u'a'}), "\xef\xbf\xbd" "a");
}
