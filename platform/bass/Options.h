// The library's options (BASS_SetConfig), each once: its value as the library
// ships it and the values it accepts. The library keeps one Options; a change
// applies to the streams created after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "bass.h"

namespace ksbass {

struct OptionRow {
    uint32_t option;   // KSBASS_CONFIG_*
    const char* name;  // for messages
    uint32_t shipped;  // the value the library starts with
    uint32_t min, max; // what BASS_SetConfig accepts
};

inline constexpr std::array<OptionRow, 8> kOptionTable{{
    {KSBASS_CONFIG_NET_PREBUF, "NET_PREBUF", 75, 0, 100},
    {KSBASS_CONFIG_NET_CONNECT_TIMEOUT, "NET_CONNECT_TIMEOUT", 10000, 1, UINT32_MAX},
    {KSBASS_CONFIG_NET_STALL_TIMEOUT, "NET_STALL_TIMEOUT", 10000, 1, UINT32_MAX},
    {KSBASS_CONFIG_NET_BUFFER, "NET_BUFFER", 600, 100, 60000},
    {KSBASS_CONFIG_NET_RECONNECT, "NET_RECONNECT", 100, 0, 100},
    {KSBASS_CONFIG_NET_RECONNECT_DELAY, "NET_RECONNECT_DELAY", 1000, 1, 60000},
    {KSBASS_CONFIG_NET_RECONNECT_TIME, "NET_RECONNECT_TIME", 180000, 1, 3600000},
    {KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, "NET_RECONNECT_MAXDELAY", 15000, 1, 600000},
}};

// Any thread: every value is an atomic of its own.
class Options {
public:
    Options() {
        for (size_t i = 0; i < kOptionTable.size(); ++i) values_[i].store(kOptionTable[i].shipped);
    }
    // False, and nothing changed, for an unknown option or a value out of its range.
    bool Set(uint32_t option, uint32_t value) {
        const int i = Index(option);
        if (i < 0 || value < kOptionTable[i].min || value > kOptionTable[i].max) return false;
        values_[i].store(value);
        return true;
    }
    // The value now; `option` is one of the table's.
    uint32_t Get(uint32_t option) const {
        const int i = Index(option);
        return i < 0 ? 0 : values_[i].load();
    }

private:
    static int Index(uint32_t option) {
        for (size_t i = 0; i < kOptionTable.size(); ++i)
            if (kOptionTable[i].option == option) return static_cast<int>(i);
        return -1;
    }
    std::array<std::atomic<uint32_t>, kOptionTable.size()> values_;
};

}  // namespace ksbass
