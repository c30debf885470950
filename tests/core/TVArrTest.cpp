#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "TVArrUnit.h"
#include "TVErrors.h"

namespace {

// Turns an expected exception into its text, so that type and message are checked together. An
// exception of another type is not caught here and fails the calling test.
template <typename E>
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(TVArr, NewArrayIsEmpty) {
    const TVArrPtr a = TVArr::Create();
    EXPECT_EQ(a->Count(), 0);
    EXPECT_EQ(a->Get("x"), "");
    // Get(0) looks for a key spelled "0" and finds none, while GetArr(0) below is a position and
    // so throws on an empty array.
    EXPECT_EQ(a->Get(0), "");
    EXPECT_EQ(a->GetArr("x"), nullptr);
    EXPECT_EQ(a->Name(), "");
    EXPECT_EQ(ErrorOf<EListError>([&] { a->GetArr(0); }), "List index out of bounds (0)");
}

TEST(TVArr, PutReplacesAndMovesToTheEnd) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr b = TVArr::Create();
    a->Put("a", "1");
    a->PutArr("b", b);
    // The old line of 'a' goes and a new one is appended, leaving b=0, a=3.
    a->Put("a", "3");
    EXPECT_EQ(a->Count(), 2);
    EXPECT_EQ(a->GetArr(0), b);  // 'b' moved up to position 0
    EXPECT_EQ(a->GetArr(1), nullptr);
    EXPECT_EQ(a->Get("a"), "3");
}

TEST(TVArr, ScalarKeysAndValues) {
    const TVArrPtr a = TVArr::Create();
    a->Put("A", "1");
    EXPECT_EQ(a->Get("a"), "");  // value keys compare exactly
    EXPECT_EQ(a->Get("A"), "1");

    a->Put("u", "x=y");
    EXPECT_EQ(a->Get("u"), "x=y");

    // A key with '=' becomes the line a=b=c: its key is 'a'.
    a->Put("a=b", "c");
    EXPECT_EQ(a->Get("a=b"), "");
    EXPECT_EQ(a->Get("a"), "b=c");
    // No stored line can have the key 'a=b', since a key ends at the first '='. This Put therefore
    // finds nothing to replace and appends a second line.
    a->Put("a=b", "d");
    EXPECT_EQ(a->Count(), 4);  // A, u and two lines keyed 'a'
    EXPECT_EQ(a->Get("a"), "b=d");

    // Integer keys and values are stored as their decimal text, which is why "5" and 5 read the
    // same line below.
    a->Put(5, 7);
    a->Put("t", true);
    a->Put("f", false);
    a->Put("", "empty key");
    EXPECT_EQ(a->Get("5"), "7");
    EXPECT_EQ(a->Get(5), "7");
    EXPECT_EQ(a->Get("t"), "True");
    EXPECT_EQ(a->Get("f"), "False");
    EXPECT_EQ(a->Get(""), "empty key");
    EXPECT_TRUE(StrToBool(a->Get("t")));
    EXPECT_FALSE(StrToBool(a->Get("f")));
}

// "True" counts in any letter case; everything else is false without an error, including "1" and
// text with a trailing space.
TEST(TVArr, StrToBool) {
    struct Case { const char* text; bool want; };
    const Case cases[] = {{"True", true}, {"TRUE", true}, {"true", true}, {"False", false},
                          {"", false},    {"1", false},   {"True ", false}, {"Tru", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StrToBool(c.text), c.want);
    }
}

TEST(TVArr, PutArrStoresAndNamesTheChild) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c = TVArr::Create();
    a->PutArr("g", c);
    // The line of an array key holds the child's index among the stored children, here the first
    // one.
    EXPECT_EQ(a->Get("g"), "0");
    EXPECT_EQ(a->GetArr("g"), c);
    EXPECT_EQ(a->GetArr(0), c);
    EXPECT_EQ(c->Name(), "g");

    // The same child in a second array takes the newer name, and stays in both.
    const TVArrPtr other = TVArr::Create();
    other->PutArr("7", c);
    EXPECT_EQ(c->Name(), "7");
    EXPECT_EQ(a->GetArr("g"), c);
    EXPECT_EQ(other->GetArr(0), c);  // "7" itself would be a position
}

TEST(TVArr, SecondPutArrUnderAKeyAddsALineAndWins) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c1 = TVArr::Create();
    const TVArrPtr c2 = TVArr::Create();
    a->PutArr("g", c1);
    a->PutArr("g", c2);
    EXPECT_EQ(a->Count(), 2);
    EXPECT_EQ(a->GetArr("g"), c2);
    EXPECT_EQ(a->GetArr(0), c2);  // the older line resolves to its key, and the newest line wins
    EXPECT_EQ(a->GetArr(1), c2);
    // The second child has index 1. The first child's line g=0 still counts, but a lookup of 'g'
    // reads the newest line.
    EXPECT_EQ(a->Get("g"), "1");
}

TEST(TVArr, PutOverAnArrayKey) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c = TVArr::Create();
    a->PutArr("x", c);
    // Only the value line is replaced. The array marker and the child stay, which the index values
    // further down rely on.
    a->Put("x", "v");
    EXPECT_EQ(a->Count(), 1);
    EXPECT_EQ(a->GetArr("x"), nullptr);
    a->Put("x", "0");  // the key is still marked as an array, so index 0 reaches c again
    EXPECT_EQ(a->GetArr("x"), c);
    a->Put("x", "1");  // not an index of Children
    EXPECT_EQ(a->GetArr("x"), nullptr);
    a->Put("x", "-1");
    EXPECT_EQ(a->GetArr("x"), nullptr);
    // A leading space is accepted in an index, just as in a position.
    a->Put("x", " 0");
    EXPECT_EQ(a->GetArr("x"), c);
}

TEST(TVArr, PutOverAnArrayKeyWithANonIntegerNumberFails) {
    // Each of these passes as a number but not as a 32-bit integer, so GetArr throws where plain
    // text such as "v" gives none. The last one is one below the smallest 32-bit value.
    for (const char* value : {"1.5", "1e3", ".", "E5", "99999999999", "-2147483649"}) {
        SCOPED_TRACE(value);
        const TVArrPtr a = TVArr::Create();
        a->PutArr("x", TVArr::Create());
        a->Put("x", value);
        // The error arises on reading, not in Put: the value is stored as given and Get still
        // returns it afterwards.
        EXPECT_EQ(ErrorOf<EConvertError>([&] { a->GetArr("x"); }),
                  "'" + std::string(value) + "' is not a valid integer value");
        EXPECT_EQ(a->Count(), 1);
        EXPECT_EQ(a->Get("x"), value);
    }
}

TEST(TVArr, ArrayKeysIgnoreLetterCaseValueKeysDoNot) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c = TVArr::Create();
    a->PutArr("pop", c);
    EXPECT_EQ(a->GetArr("Pop"), nullptr);  // the marker matches, the value line does not
    // A value line 'Pop' with an index finds the marker of 'pop'.
    a->Put("Pop", "0");
    // The marker is matched without regard to case, then the value is read from the exact key
    // 'Pop', whose "0" is the index of c.
    EXPECT_EQ(a->GetArr("Pop"), c);
    EXPECT_EQ(a->GetArr("pop"), c);
    // Only ASCII letters fold.
    const TVArrPtr u = TVArr::Create();
    u->PutArr("\xc3\xa9", c);  // e acute in UTF-8
    u->Put("\xc3\x89", "0");   // E acute
    EXPECT_EQ(u->GetArr("\xc3\x89"), nullptr);
}

TEST(TVArr, NumericKeysArePositionsInGetArrOnly) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c0 = TVArr::Create();
    const TVArrPtr c1 = TVArr::Create();
    const TVArrPtr k1 = TVArr::Create();
    // The lines end up as first=0, second=1, '1 '=2 and 0=zero, so positions 0 to 3 are valid.
    a->PutArr("first", c0);
    a->PutArr("second", c1);
    a->PutArr("1 ", k1);
    a->Put("0", "zero");
    EXPECT_EQ(a->Get(0), "zero");  // Get is never positional
    EXPECT_EQ(a->GetArr(0), c0);
    EXPECT_EQ(a->GetArr("0"), c0);
    EXPECT_EQ(a->GetArr(" 1"), c1);
    EXPECT_EQ(a->GetArr("+1"), c1);
    EXPECT_EQ(a->GetArr("001"), c1);
    EXPECT_EQ(a->GetArr("1 "), k1);  // trailing space: not a number, a key
    EXPECT_EQ(a->GetArr(3), nullptr);  // the scalar '0'
    EXPECT_EQ(ErrorOf<EListError>([&] { a->GetArr(4); }), "List index out of bounds (4)");
    EXPECT_EQ(ErrorOf<EListError>([&] { a->GetArr(-1); }), "List index out of bounds (-1)");
    // "-0" parses to position 0 and so is within bounds, unlike -1.
    EXPECT_EQ(ErrorOf<EListError>([&] { a->GetArr("-0"); }), "(no error)");
    // Number forms that are not whole 32-bit decimals cannot be positions.
    for (const char* key : {"1.5", "1e0", ".", "E5", "4294967296"}) {
        // "4294967296" fails in the conversion, before any bounds check, hence EConvertError and
        // not EListError.
        EXPECT_EQ(ErrorOf<EConvertError>([&] { a->GetArr(key); }),
                  "'" + std::string(key) + "' is not a valid integer value") << key;
    }
    EXPECT_EQ(a->Count(), 4);
}

TEST(TVArr, EmptyKeyAtAPositionIsNone) {
    const TVArrPtr a = TVArr::Create();
    a->PutArr("", TVArr::Create());
    // The position resolves to an empty key, which ends the lookup. Asking for the empty key
    // directly skips that step and finds the child.
    EXPECT_EQ(a->GetArr(0), nullptr);
    EXPECT_NE(a->GetArr(""), nullptr);
}

TEST(TVArr, ArrayKeyWithEqualsSign) {
    const TVArrPtr a = TVArr::Create();
    const TVArrPtr c = TVArr::Create();
    a->PutArr("a=b", c);  // lines a=b=1 and a=b=0: key 'a', values 'b=1' and 'b=0'
    EXPECT_EQ(c->Name(), "a=b");
    EXPECT_EQ(a->Get("a"), "b=0");
    // The marker for 'a' exists, but its value 'b=0' is not a number. Position 0 resolves to the
    // same key and fails the same way, while 'a=b' matches no marker at all.
    EXPECT_EQ(a->GetArr("a"), nullptr);
    EXPECT_EQ(a->GetArr("a=b"), nullptr);
    EXPECT_EQ(a->GetArr(0), nullptr);
}

TEST(TVArr, NullChildIsRefusedAndChangesNothing) {
    const TVArrPtr a = TVArr::Create();
    a->Put("k", "v");
    // The refusal must come before the old line of 'k' is touched, as the checks below show.
    EXPECT_THROW(a->PutArr("k", nullptr), std::invalid_argument);
    EXPECT_EQ(a->Count(), 1);
    EXPECT_EQ(a->Get("k"), "v");
    EXPECT_EQ(a->GetArr("k"), nullptr);
}

TEST(TVArr, ChildrenOutliveTheArray) {
    // A weak pointer watches the child without owning it, so after the block only the hold of
    // `keep` can keep it alive.
    std::weak_ptr<TVArr> watch;
    const TVArrPtr keep = TVArr::Create();
    {
        const TVArrPtr a = TVArr::Create();
        const TVArrPtr c = TVArr::Create();
        c->Put("x", "1");
        a->PutArr("c", c);
        keep->PutArr("c", c);
        watch = c;
    }
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(keep->GetArr("c")->Get("x"), "1");
}

// A chain of arrays far deeper than any reader makes, freed from its top: the
// destructor must not recurse once per level (a million frames overflow the stack).
// A child still held elsewhere survives its parents.
TEST(TVArr, FreeingADeepChainTakesABoundedStack) {
    std::weak_ptr<TVArr> top;
    std::weak_ptr<TVArr> middle;
    TVArrPtr kept;
    {
        TVArrPtr root = TVArr::Create();
        top = root;
        TVArrPtr at = root;
        for (int i = 0; i < 1000000; ++i) {
            TVArrPtr child = TVArr::Create();
            at->PutArr("n", child);
            at = std::move(child);
            if (i == 500000) kept = at;
        }
        at->Put("leaf", "1");
    }
    EXPECT_TRUE(top.expired());
    ASSERT_TRUE(kept);
    int below = 0;
    TVArrPtr at = kept;
    while (TVArrPtr next = at->GetArr("n")) {
        at = std::move(next);
        ++below;
    }
    EXPECT_EQ(below, 499999);
    EXPECT_EQ(at->Get("leaf"), "1");
    middle = kept;
    kept.reset();
    at.reset();
    EXPECT_TRUE(middle.expired());
}

// Many Puts over few keys leave holes in the middle and force compaction; the
// newest line of each key must still win and positions must stay in order.
TEST(TVArr, ReplacingInTheMiddleKeepsOrderAndNewestWins) {
    const TVArrPtr a = TVArr::Create();
    std::vector<TVArrPtr> kids;
    for (int i = 0; i < 10; ++i) {
        kids.push_back(TVArr::Create());
        a->PutArr("arr" + std::to_string(i), kids.back());
        a->Put("s" + std::to_string(i), i);
    }
    // Each s-key is replaced 100 times. The last ten rounds, 990 to 999, leave s0 to s9 in order
    // behind the ten array lines, with values 990 + i.
    for (int round = 0; round < 1000; ++round) a->Put("s" + std::to_string(round % 10), round);
    EXPECT_EQ(a->Count(), 20);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a->GetArr(i), kids[static_cast<std::size_t>(i)]) << i;  // arrays moved up, in order
        EXPECT_EQ(a->GetArr(10 + i), nullptr);
        EXPECT_EQ(a->Get("s" + std::to_string(i)), std::to_string(990 + i));
    }
}

// ---------------------------------------------------------------------------
// The array against a literal model: Values and ArrKeys as lists of key=value
// lines, searched from the end, exactly as the container is described.

namespace {

// A value line of an array key carries an index into `children`. Put erases from `values` only,
// and `children` and `arrKeys` just grow, so an index once handed out keeps meaning the same
// child.
struct Model {
    std::vector<std::string> values;
    std::vector<std::string> arrKeys;
    std::vector<TVArrPtr> children;

    // Key and value split at the first '=': "a=b=c" gives 'a' and 'b=c'.
    static std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }
    static std::string ValueOf(const std::string& line) { return line.substr(line.find('=') + 1); }
    // Folds ASCII letters only; bytes of UTF-8 sequences pass unchanged, so accented letters keep
    // their case.
    static std::string Upper(std::string s) {
        for (char& ch : s) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        }
        return s;
    }
    // Reads a whole 32-bit decimal with optional leading spaces and one sign. A trailing space
    // counts as a non-digit and gives none.
    static std::optional<long long> Whole(const std::string& s) {
        std::size_t i = 0;
        while (i < s.size() && s[i] == ' ') ++i;
        std::string t = s.substr(i);
        if (t.empty() || t == "+" || t == "-") return std::nullopt;
        std::size_t digitsFrom = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        // The cap on digits, leading zeros included, keeps std::stoll below from overflowing; the
        // exact 32-bit range is checked after it.
        if (t.size() - digitsFrom > 12) return std::nullopt;
        for (std::size_t k = digitsFrom; k < t.size(); ++k) {
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        }
        const long long v = std::stoll(t);
        if (v < -2147483648ll || v > 2147483647ll) return std::nullopt;
        return v;
    }
    static int ToInt(const std::string& s) {
        const auto v = Whole(s);
        // The wording must equal TVArr's own, since Outcome compares error texts.
        if (!v) throw EConvertError("'" + s + "' is not a valid integer value");
        return static_cast<int>(*v);
    }
    // Searches from the end so that the newest line of a key wins; -1 when there is none.
    int Find(const std::string& key) const {
        for (int i = static_cast<int>(values.size()) - 1; i >= 0; --i) {
            if (KeyOf(values[static_cast<std::size_t>(i)]) == key) return i;
        }
        return -1;
    }
    void Put(const std::string& key, const std::string& value) {
        const int i = Find(key);
        // At most one line goes, the newest. Older lines that PutArr left under the same key stay
        // and still count.
        if (i >= 0) values.erase(values.begin() + i);
        values.push_back(key + "=" + value);
    }
    void PutArr(const std::string& key, const TVArrPtr& child) {
        arrKeys.push_back(key + "=1");
        children.push_back(child);
        // The child has to be in the list already, as its index is the new size less one. No
        // earlier line of the key is removed, unlike in Put.
        values.push_back(key + "=" + std::to_string(children.size() - 1));
    }
    std::string Get(const std::string& key) const {
        // A missing key and an empty value look the same to the caller.
        const int i = Find(key);
        return i < 0 ? "" : ValueOf(values[static_cast<std::size_t>(i)]);
    }
    // Resolves in up to three steps: a numeric argument becomes the key at that position, the key
    // must have a marker, and its value must be an index of a child. `k` is taken by value because
    // the first step overwrites it.
    TVArrPtr GetArr(std::string k) const {
        if (IsNumber(k)) {
            const int p = ToInt(k);
            if (p < 0 || p >= static_cast<int>(values.size())) {
                throw EListError("List index out of bounds (" + std::to_string(p) + ")");
            }
            // The key found here is used as a key even when it looks like a number; it is not
            // taken as a position again.
            k = KeyOf(values[static_cast<std::size_t>(p)]);
            if (k.empty()) return nullptr;
        }
        std::string mark;
        bool marked = false;
        for (auto it = arrKeys.rbegin(); it != arrKeys.rend(); ++it) {
            // Case is ignored for the marker only; Get below compares the key exactly.
            if (Upper(KeyOf(*it)) == Upper(k)) {
                mark = ValueOf(*it);
                marked = true;
                break;
            }
        }
        if (!marked || mark.empty()) return nullptr;
        const std::string v = Get(k);
        if (v.empty() || !IsNumber(v)) return nullptr;
        // "1.5" passes IsNumber and throws here. An integer outside the children gives none
        // instead, whereas a position out of bounds is an error.
        const int index = ToInt(v);
        if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
        return children[static_cast<std::size_t>(index)];
    }
};

// The result of a GetArr as comparable text: the child's identity or the error.
template <typename Array>
std::string Outcome(const Array& a, const std::string& key, const std::vector<TVArrPtr>& pool) {
    try {
        const TVArrPtr c = a.GetArr(key);
        if (!c) return "none";
        // Children are told apart by pointer, not by name, since one child may be stored under
        // several keys and its name changes with each PutArr.
        for (std::size_t i = 0; i < pool.size(); ++i) {
            if (pool[i] == c) return "child " + std::to_string(i);
        }
        return "unknown child";
    } catch (const EListError& e) {
        // The type goes into the text, so the right message from the wrong exception still counts
        // as a difference.
        return std::string("EListError ") + e.what();
    } catch (const EConvertError& e) {
        return std::string("EConvertError ") + e.what();
    }
}

// Every read of `real` (count, each key by Get and GetArr, each position) as `model` has it.
void ExpectAgrees(const TVArr& real, const Model& model, const std::vector<std::string>& keys,
                  const std::vector<TVArrPtr>& pool) {
    ASSERT_EQ(real.Count(), static_cast<int>(model.values.size()));
    for (const std::string& k : keys) {
        ASSERT_EQ(real.Get(k), model.Get(k)) << "Get(\"" << k << "\")";
        ASSERT_EQ(Outcome(real, k, pool), Outcome(model, k, pool)) << "GetArr(\"" << k << "\")";
    }
    for (int p = -1; p <= real.Count(); ++p) {
        ASSERT_EQ(Outcome(real, std::to_string(p), pool), Outcome(model, std::to_string(p), pool))
            << "GetArr(" << p << ")";
    }
}

}  // namespace

TEST(TVArr, AgreesWithTheLineModel) {
    const std::vector<std::string> keys = {"a", "A", "b", "B", "pop", "Pop", "0", "1", " 1", "",
                                           "x=y", "x", "k=", "2", "z"};
    const std::vector<std::string> values = {"v", "0", "1", "2", " 1", "+0", "", "1.5", "x=1", "-1",
                                             "99999999999", "True"};
    std::vector<TVArrPtr> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(TVArr::Create());

    std::mt19937 rng(20240611);
    for (int phase = 0; phase < 2; ++phase) {
        TVArr real;
        Model model;
        // Phase 0 keeps the array small (many holes, much compaction); phase 1 lets it grow.
        const int putArrPercent = phase == 0 ? 5 : 30;
        const int ops = phase == 0 ? 4000 : 1500;
        for (int op = 0; op < ops; ++op) {
            const std::string& key = keys[rng() % keys.size()];
            if (static_cast<int>(rng() % 100) < putArrPercent) {
                const TVArrPtr& child = pool[rng() % pool.size()];
                real.PutArr(key, child);
                model.PutArr(key, child);
            } else {
                const std::string& value = values[rng() % values.size()];
                real.Put(key, value);
                model.Put(key, value);
            }
            if (op % 7 != 0) continue;
            SCOPED_TRACE(testing::Message() << "phase " << phase << " op " << op);
            ASSERT_NO_FATAL_FAILURE(ExpectAgrees(real, model, keys, pool));
        }
    }
}

// Fresh arrays of up to sixteen lines, checked after every operation: those searched
// line by line, and the step where an array outgrows that and is indexed, holes and
// all, must read exactly as the model does.
TEST(TVArr, SmallArraysAgreeWithTheLineModel) {
    const std::vector<std::string> keys = {"a", "A", "b", "pop", "Pop", "0", "1", "", "x=y", "x", "2"};
    const std::vector<std::string> values = {"v", "0", "1", "", "x=1", "True"};
    std::vector<TVArrPtr> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(TVArr::Create());
    std::mt19937 rng(20261231);
    for (int round = 0; round < 600; ++round) {
        TVArr real;
        Model model;
        const int ops = 1 + static_cast<int>(rng() % 16);
        for (int op = 0; op < ops; ++op) {
            const std::string& key = keys[rng() % keys.size()];
            if (rng() % 100 < 30) {
                const TVArrPtr& child = pool[rng() % pool.size()];
                real.PutArr(key, child);
                model.PutArr(key, child);
            } else {
                const std::string& value = values[rng() % values.size()];
                real.Put(key, value);
                model.Put(key, value);
            }
            SCOPED_TRACE(testing::Message() << "round " << round << " op " << op);
            ASSERT_NO_FATAL_FAILURE(ExpectAgrees(real, model, keys, pool));
        }
    }
}
