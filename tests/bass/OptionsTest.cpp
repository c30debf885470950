// The library's options as it ships them, every one at once, read from its own
// table (the player changes only prebuffering; the tests that play set their own,
// shorter time-outs, so only this test and the slow ShippedOptionsTest.cpp see these).
#include <gtest/gtest.h>

#include <iterator>

#include "Options.h"

namespace {

TEST(BassOptions, EveryOptionStartsAtItsShippedValue) {
    struct Case { uint32_t option; const char* what; uint32_t shipped; };
    const Case cases[] = {
        {KSBASS_CONFIG_NET_PREBUF, "prebuffering, per cent", 75},
        {KSBASS_CONFIG_NET_CONNECT_TIMEOUT, "connection time-out, ms", 10000},
        {KSBASS_CONFIG_NET_STALL_TIMEOUT, "stall time-out, ms", 10000},
        {KSBASS_CONFIG_NET_BUFFER, "download buffer, ms", 600},
        {KSBASS_CONFIG_NET_RECONNECT, "reconnect tries", 100},
        {KSBASS_CONFIG_NET_RECONNECT_DELAY, "first reconnect wait, ms", 1000},
        {KSBASS_CONFIG_NET_RECONNECT_TIME, "reconnecting for, ms", 180000},
        {KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, "longest reconnect wait, ms", 15000},
    };
    ASSERT_EQ(std::size(cases), ksbass::kOptionTable.size()) << "an option of the library's with no shipped value here";
    const ksbass::Options options;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(options.Get(c.option), c.shipped);
    }
}

TEST(BassOptions, AValueOutOfRangeChangesNothing) {
    ksbass::Options options;
    for (const ksbass::OptionRow& row : ksbass::kOptionTable) {
        SCOPED_TRACE(row.name);
        if (row.min > 0) {
            EXPECT_FALSE(options.Set(row.option, row.min - 1));
        }
        if (row.max < UINT32_MAX) {
            EXPECT_FALSE(options.Set(row.option, row.max + 1));
        }
        EXPECT_EQ(options.Get(row.option), row.shipped);
        EXPECT_TRUE(options.Set(row.option, row.max));
        EXPECT_EQ(options.Get(row.option), row.max);
    }
    EXPECT_FALSE(options.Set(0x10099, 1)) << "an unknown option";
}

}  // namespace
