// Out-of-memory at every allocation of Put and PutArr: each failed call must leave
// the array exactly as it was. The global operator new of this test program fails
// on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "TVArrUnit.h"

namespace {

// Allocations left before the next one fails; negative: never fail.
long g_allocationsLeft = -1;

}  // namespace

void* operator new(std::size_t size) {
    if (g_allocationsLeft == 0) throw std::bad_alloc();
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// These are the replacement pair of the operator new above, which allocates with
// malloc; gcc cannot see that and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

const std::vector<std::string> kKeys = {"k0", "k1", "k2", "k3", "g", "G", "a", "a=b", "new", "0", "1", "2"};

// Everything the public interface shows about the array, as text.
std::string Snapshot(const TVArr& a, const std::vector<TVArrPtr>& kids) {
    std::string s = "count " + std::to_string(a.Count()) + "\n";
    for (const std::string& k : kKeys) s += k + "=" + a.Get(k) + "\n";
    auto which = [&](const TVArrPtr& c) -> std::string {
        if (!c) return "none";
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (kids[i] == c) return "kid" + std::to_string(i) + " named " + c->Name();
        }
        return "other";
    };
    for (const std::string& k : kKeys) {
        if (!IsNumber(k)) s += "arr " + k + ": " + which(a.GetArr(k)) + "\n";
    }
    for (int p = 0; p < a.Count(); ++p) s += "at " + std::to_string(p) + ": " + which(a.GetArr(p)) + "\n";
    return s;
}

template <typename Op>
void EveryAllocationFails(TVArr& a, const std::vector<TVArrPtr>& kids, Op op) {
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 1000) << "the operation never succeeded";
        const std::string before = Snapshot(a, kids);
        bool failed = false;
        g_allocationsLeft = budget;
        try {
            op();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        g_allocationsLeft = -1;
        if (!failed) return;
        ASSERT_EQ(Snapshot(a, kids), before) << "after a failure at allocation " << budget;
    }
}

}  // namespace

TEST(TVArrOutOfMemory, FailedPutAndPutArrChangeNothing) {
    std::vector<TVArrPtr> kids;
    for (int i = 0; i < 4; ++i) kids.push_back(TVArr::Create());
    TVArr a;
    a.PutArr("g", kids[0]);
    for (int i = 0; i < 4; ++i) a.Put("k" + std::to_string(i), std::string(40, 'x'));  // values beyond SSO
    // 64 holes against 5 live lines: the next Put compacts first.
    for (int i = 0; i < 64; ++i) a.Put("k1", "value number " + std::to_string(i) + std::string(30, 'y'));

    const std::string longValue(100, 'v');
    EveryAllocationFails(a, kids, [&] { a.Put("k1", longValue); });          // compaction, then a replacement
    EveryAllocationFails(a, kids, [&] { a.Put("new", longValue); });         // a new key
    EveryAllocationFails(a, kids, [&] { a.Put("a=b", longValue); });         // a split key
    EveryAllocationFails(a, kids, [&] { a.PutArr("G", kids[1]); });          // marker exists in another case
    EveryAllocationFails(a, kids, [&] { a.PutArr("fresh key, long enough to allocate", kids[2]); });
    EveryAllocationFails(a, kids, [&] { a.PutArr("g", kids[3]); });
    EXPECT_EQ(a.GetArr("g"), kids[3]);
    EXPECT_EQ(a.Get("k1"), longValue);
    EXPECT_EQ(kids[3]->Name(), "g");
}

// A small array, searched line by line, and the step where it outgrows that: the
// index is made (children and array keys move into it) inside the Put or PutArr that
// adds the ninth line, and a failure anywhere in it must show nothing.
TEST(TVArrOutOfMemory, FailedCallsOnASmallArrayAndWhileIndexingChangeNothing) {
    std::vector<TVArrPtr> kids;
    for (int i = 0; i < 4; ++i) kids.push_back(TVArr::Create());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TVArr a;
        a.PutArr("g", kids[0]);
        a.Put("k0", std::string(40, 'x'));
        a.PutArr("G", kids[1]);
        a.Put("g", "0");  // the array line of "g" goes: a hole that keeps its child and mark
        a.Put("k1", "1");
        a.Put("k2", "2");
        a.Put("k0", "again");  // another hole
        EveryAllocationFails(a, kids, [&] { a.PutArr("a=b", kids[2]); });  // the eighth line
        switch (round) {
        case 0: EveryAllocationFails(a, kids, [&] { a.PutArr("new", kids[3]); }); break;
        case 1: EveryAllocationFails(a, kids, [&] { a.Put("k1", std::string(60, 'z')); }); break;
        default: EveryAllocationFails(a, kids, [&] { a.Put("new", std::string(60, 'z')); }); break;
        }
        EXPECT_EQ(a.GetArr("g"), kids[0]);  // through the scalar "0" put over it
        EXPECT_EQ(a.GetArr("G"), kids[1]);
        EXPECT_EQ(a.Get("a"), "b=2");
    }
}
