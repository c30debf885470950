// Reading inputs of the catalog resources' sizes; the cost per kilobyte and the peak
// memory per input byte of each reader (serialized text, XML, the check-in reply
// chain) for every shape of large input, at 10 KiB to 10 MiB; the costliest check-in
// reply within its bounds; and the array's operations on 100, 10,000 and 1,000,000
// entries.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "HeapCount.h"
#include "LargeInputs.h"
#include "System.h"
#include "TVErrors.h"
#include "TVArrUnit.h"
#include "TVSerializeUnit.h"
#include "TVTransferUnit.h"
#include "TVXmlUnit.h"
#include "initUnit.h"

namespace {

std::string Item(char tag, const std::string& s) {
    return std::string(1, tag) + ":" + std::to_string(s.size()) + ";" + s + ";";
}

// The station index's shape: 58 labels, 741 five-digit ids in all (about 13 kB).
std::string StationIndexText() {
    const int sizes[] = {114, 30, 71, 24, 26, 29, 10, 27, 41, 19, 19, 5,  52, 24, 7,  5,  3, 11, 7, 9,
                         4,   12, 12, 4,  17, 15, 10, 5,  11, 2,  22, 8,  9,  5,  14, 7,  7, 1,  3, 1,
                         1,   1,  3,  3,  5,  2,  4,  6,  2,  1,  1,  2,  2,  1,  1,  1,  1, 2};
    std::string text = "a:58;";
    int id = 25502;
    int label = 0;
    for (int size : sizes) {
        text += Item('k', "Genre label " + std::to_string(label++)) + "a:" + std::to_string(size) + ";";
        for (int i = 0; i < size; ++i) {
            text += Item('k', std::to_string(i)) + Item('s', std::to_string(id));
            id = 25502 + (id - 25502 + 37) % 775;
        }
    }
    return text;
}

// The station catalog's shape: 282 stations of five fields, tabs, CR LF and stray
// empty lines (about 83 kB).
std::string CatalogXml() {
    std::string xml = "<?xml version=\"1.0\"?>\r\n<root>\r\n";
    std::mt19937 rng(7);
    auto blank = [&] { return rng() % 6 == 0 ? std::string("\r\n") : std::string(); };
    auto field = [&](const std::string& name, const std::string& value) {
        return blank() + "\t\t<" + name + ">\r\n" + blank() + "\t\t\t" + value + "\r\n\t\t</" + name + ">\r\n";
    };
    for (int i = 0; i < 282; ++i) {
        const std::string id = std::to_string(25502 + i);
        xml += blank() + "\t<id_" + id + ">\r\n";
        xml += field("station", "Station " + id + " &amp; friends, all day");
        xml += field("bitrate", "128");
        xml += field("stationid", id);
        xml += field("genres", "[Dance Trance House Techno]");
        xml += field("url", "http://stream" + std::to_string(i % 50) + ".example.net:8000/" + id);
        xml += blank() + "\t</id_" + id + ">\r\n";
    }
    return xml + "</root>";
}

void BM_UnserializeStationIndex(benchmark::State& state) {
    const std::string text = StationIndexText();
    TVSerialize reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.Unserialize(text));
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UnserializeStationIndex)->Unit(benchmark::kMicrosecond);

// As start-up reads the catalog: widened from 8-bit text, then XmlToArr.
void BM_XmlToArrCatalog(benchmark::State& state) {
    if (state.range(0)) {
        // Warm: the allocator keeps its memory, so no iteration pays the kernel for
        // fresh pages. Without this, glibc hands the freed tree back at the end of each
        // iteration and the next one faults it in again, as a cold start-up does.
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
    }
    const std::string xml = CatalogXml();
    for (auto _ : state) benchmark::DoNotOptimize(XmlToArr(AnsiToWide(xml)));
    state.counters["bytes"] = static_cast<double>(xml.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_XmlToArrCatalog)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Cost per kilobyte, 10 KiB to 10 MiB, for every shape of fuzz/tools/LargeInputs.h.
// per_KiB is the time of one read (freeing the result included) divided by the
// input's kilobytes, so a linear reader shows about the same per_KiB at every size;
// peak_per_byte is the most heap in use during one read beyond what was in use
// before it, divided by the input's bytes (for XML: by its 8-bit bytes, before it is
// widened). The check-in's rows read a whole reply from its body on
// (ReadCheckInReply, within the reply's bounds); their size is that of the text the
// reader gets, wire_bytes the body the server sent for it, and a reply past the
// bounds ends early with "Error" (error_Error = 1).

constexpr std::size_t KiB = 1024;

// The check-in reply for a text, as the server sends its body: keyed, compressed,
// enveloped.
std::string ReplyBody(const std::string& text) {
    std::string keyed = text;
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = static_cast<char>(keyed[i] ^ ReplyKey[i % ReplyKey.size()]);
    uLongf length = compressBound(static_cast<uLong>(keyed.size()));
    std::string packed(length, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(keyed.data()),
              static_cast<uLong>(keyed.size()), Z_BEST_COMPRESSION);
    packed.resize(length);
    const std::string tag = sys::AppTitle;
    return tag + ":Begin" + packed + tag + ":End";
}

// The readers' message boxes would print for every malformed header.
void SilenceMessageBoxes() {
    sys::Handlers handlers;
    handlers.messageBox = [](const sys::MessageBoxRequest&) {};
    sys::SetHandlers(std::move(handlers));
}

template <typename Read>
void Counters(benchmark::State& state, std::size_t bytes, Read read) {
    heapcount::ResetPeak();
    const std::size_t before = heapcount::InUse();
    read();
    state.counters["peak_per_byte"] = static_cast<double>(heapcount::Peak() - before) / static_cast<double>(bytes);
    state.counters["per_KiB"] =
        benchmark::Counter(static_cast<double>(bytes) / KiB, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void UnserializePerKiB(benchmark::State& state, std::string (*make)(std::size_t)) {
    SilenceMessageBoxes();
    const std::string text = make(static_cast<std::size_t>(state.range(0)) * KiB);
    auto read = [&] {
        try {
            benchmark::DoNotOptimize(TVSerialize().Unserialize(text));
        } catch (const ENestingError&) {
        }
    };
    for (auto _ : state) read();
    Counters(state, text.size(), read);
}

void XmlToArrPerKiB(benchmark::State& state, std::string (*make)(std::size_t)) {
    const std::string xml = make(static_cast<std::size_t>(state.range(0)) * KiB);
    auto read = [&] { benchmark::DoNotOptimize(XmlToArr(AnsiToWide(xml))); };
    for (auto _ : state) read();
    Counters(state, xml.size(), read);
}

void CheckInReplyPerKiB(benchmark::State& state, std::string (*make)(std::size_t)) {
    SilenceMessageBoxes();
    const std::string text = make(static_cast<std::size_t>(state.range(0)) * KiB);
    const std::string body = ReplyBody(text);
    bool past = false;
    auto read = [&] {
        try {
            benchmark::DoNotOptimize(ReadCheckInReply(body).answer);
        } catch (const TVError& e) {
            past = std::string(e.what()) == "Error";
            if (!past) state.SkipWithError(e.what());
        }
    };
    for (auto _ : state) read();
    Counters(state, text.size(), read);
    state.counters["wire_bytes"] = static_cast<double>(body.size());
    state.counters["error_Error"] = past ? 1 : 0;
}

// The costliest reply within the bounds: as many sibling arrays as the entries
// allow, then one string to the text's bound.
std::string CheckInWorst(std::size_t) {
    std::string text = large::Open;
    for (std::size_t i = 0; i + 2 < ReplyLimits.maxEntries / 2; ++i)
        text += large::Item('k', std::to_string(i)) + "a:1;k:1;x;s:1;v;";
    const std::size_t room = MaxReplyTextBytes - text.size() - 32;
    return text + "k:1;y;s:" + std::to_string(room) + ";" + std::string(room, 'v') + ";";
}

const int Registered = [] {
    const std::vector<int64_t> sizes = {10, 100, 1024, 10240};
    auto each = [&](benchmark::internal::Benchmark* b) {
        for (int64_t kib : sizes) b->Arg(kib);
        b->ArgName("KiB")->Unit(benchmark::kMillisecond);
    };
    for (const large::Shape& shape : large::SerializedShapes()) {
        each(benchmark::RegisterBenchmark((std::string("Unserialize/") + shape.name).c_str(), UnserializePerKiB, shape.make));
    }
    for (const large::Shape& shape : large::XmlShapes()) {
        each(benchmark::RegisterBenchmark((std::string("XmlToArr/") + shape.name).c_str(), XmlToArrPerKiB, shape.make));
    }
    for (const large::Shape& shape : large::SerializedShapes()) {
        auto* b = benchmark::RegisterBenchmark((std::string("CheckInReply/") + shape.name).c_str(), CheckInReplyPerKiB,
                                               shape.make);
        each(b);
        b->Arg(static_cast<int64_t>(MaxReplyTextBytes / KiB));  // the text's bound
    }
    benchmark::RegisterBenchmark("CheckInReply/worst_within_bounds", CheckInReplyPerKiB, CheckInWorst)
        ->Arg(static_cast<int64_t>(MaxReplyTextBytes / KiB))
        ->ArgName("KiB")
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

// ---------------------------------------------------------------------------

std::string KeyName(int i) { return "station key " + std::to_string(i); }

// Arrays are built once per size and kept, so the 1,000,000-entry setup is paid once.
struct Fixture {
    TVArrPtr scalars;   // n scalar entries
    TVArrPtr children;  // n child arrays
    TVArrPtr holey;     // n child arrays after n/2 scalars in front of them were replaced
    std::vector<TVKey> keys;       // random existing keys
    std::vector<TVKey> positions;  // random positions
};

const Fixture& Get(int n) {
    static std::map<int, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[n];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    f.scalars = TVArr::Create();
    f.children = TVArr::Create();
    f.holey = TVArr::Create();
    const TVArrPtr shared = TVArr::Create();
    for (int i = 0; i < n / 2; ++i) f.holey->Put(KeyName(i), i);
    for (int i = 0; i < n; ++i) {
        f.scalars->Put(KeyName(i), "value of the entry");
        f.children->PutArr(KeyName(i), shared);
        f.holey->PutArr("arr " + std::to_string(i), shared);
    }
    for (int i = 0; i < n / 2; ++i) f.holey->Put(KeyName(i), i + 1);
    std::mt19937 rng(42);
    for (int i = 0; i < 4096; ++i) {
        f.keys.emplace_back(KeyName(static_cast<int>(rng() % static_cast<unsigned>(n))));
        f.positions.emplace_back(static_cast<int>(rng() % static_cast<unsigned>(n)));
    }
    return f;
}

void BM_PutReplace(benchmark::State& state) {
    const Fixture& f = Get(static_cast<int>(state.range(0)));
    const TVValue value("another value");
    std::size_t i = 0;
    for (auto _ : state) f.scalars->Put(f.keys[i++ & 4095], value);
}

void BM_PutAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<TVKey> keys;
    for (int i = 0; i < n; ++i) keys.emplace_back(KeyName(i));
    const TVValue value("value of the entry");
    for (auto _ : state) {
        TVArr a;
        for (const TVKey& k : keys) a.Put(k, value);
        benchmark::DoNotOptimize(a.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Get(benchmark::State& state) {
    const Fixture& f = Get(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.scalars->Get(f.keys[i++ & 4095]));
}

void BM_GetArrByKey(benchmark::State& state) {
    const Fixture& f = Get(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.children->GetArr(f.keys[i++ & 4095]));
}

void BM_GetArrByPosition(benchmark::State& state) {
    const Fixture& f = Get(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.children->GetArr(f.positions[i++ & 4095]));
}

void BM_GetArrByPositionWithHoles(benchmark::State& state) {
    const Fixture& f = Get(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.holey->GetArr(f.positions[i++ & 4095]));
}

#define SIZES ->Arg(100)->Arg(10000)->Arg(1000000)
BENCHMARK(BM_PutReplace) SIZES;
BENCHMARK(BM_PutAppend) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get) SIZES;
BENCHMARK(BM_GetArrByKey) SIZES;
BENCHMARK(BM_GetArrByPosition) SIZES;
BENCHMARK(BM_GetArrByPositionWithHoles) SIZES;

}  // namespace
