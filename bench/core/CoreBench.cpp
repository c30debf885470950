// Reading inputs of the catalog resources' sizes; the cost per kilobyte of each
// reader (serialized text, XML, the check-in reply chain) for ordinary and for the
// worst inputs known, at 1 to 64 KiB; and the array's operations on 100, 10,000 and
// 1,000,000 entries.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "System.h"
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
// Cost per kilobyte. Each input is generated to the size asked; the counter per_KiB
// is the time of one read divided by the input's kilobytes, so a linear reader shows
// about the same per_KiB at every size. The nested shapes build the most arrays per
// byte (about a hundred bytes of heap per byte of input): once their result outgrows
// the caches, the time per KiB rises to a plateau while the work per KiB (the
// instructions executed) stays the same.

constexpr std::size_t KiB = 1024;

// `make(i)` appended until the text is `bytes` long, then cut there: a cut token is
// read as what is left, like any other input.
template <typename Make>
std::string Grow(std::size_t bytes, Make make) {
    std::string text;
    text.reserve(bytes + 256);
    for (int i = 0; text.size() < bytes; ++i) text += make(i);
    text.resize(bytes);
    return text;
}

// Ordinary serialized text: the station index's lists of ids under genre labels.
std::string SerializedOrdinary(std::size_t bytes) {
    return "a:2147483647;" + Grow(bytes - 13, [](int i) {
               std::string list = Item('k', "Genre label " + std::to_string(i)) + "a:20;";
               for (int k = 0; k < 20; ++k) list += Item('k', std::to_string(k)) + Item('s', std::to_string(25502 + (i * 20 + k) % 775));
               return list;
           });
}

// Arrays nested to the bound, over and over under one key: the most arrays per byte
// (the shape of the fuzzing finding that was slow to walk).
std::string SerializedNested(std::size_t bytes) {
    std::string nest;
    for (int i = 1; i < TVSerialize::MaxDepth; ++i) nest += "k:4;Jazz;a:1;";
    nest += "k:1;0;s:5;Swing;";
    return "a:2147483647;" + Grow(bytes - 13, [&](int) { return nest; });
}

// A header beginning with ';' per byte: the most repetitions and message boxes per byte.
std::string SerializedMalformed(std::size_t bytes) { return "a:2147483647;" + std::string(bytes - 13, ';'); }

// `make(i)` appended while it fits in `bytes`, the rest filled with `fill`: whole
// units only, so that XML stays well-formed.
template <typename Make>
std::string GrowWhole(std::size_t bytes, char fill, Make make) {
    std::string text;
    text.reserve(bytes);
    for (int i = 0;; ++i) {
        const std::string unit = make(i);
        if (text.size() + unit.size() > bytes) break;
        text += unit;
    }
    text.append(bytes - text.size(), fill);
    return text;
}

// Ordinary XML: the catalog's stations, laid out as the resource is.
std::string XmlOrdinary(std::size_t bytes) {
    const std::string catalog = CatalogXml();
    const std::string head = "<?xml version=\"1.0\"?>\r\n<root>\r\n";
    const std::string tail = "</root>";
    std::vector<std::string> stations;
    for (std::size_t at = catalog.find("\t<id_"); at != std::string::npos;) {
        const std::size_t end = catalog.find("</id_", at);
        const std::size_t next = catalog.find('\n', end) + 1;
        stations.push_back(catalog.substr(at, next - at));
        at = catalog.find("\t<id_", next);
    }
    return head + GrowWhole(bytes - head.size() - tail.size(), '\n',
                            [&](int i) { return stations[static_cast<std::size_t>(i) % stations.size()]; }) +
           tail;
}

// Elements nested to the bound (or as deep as the size allows), over and over under
// one name.
std::string XmlNested(std::size_t bytes) {
    const int levels = static_cast<int>(std::min<std::size_t>(XmlMaxDepth - 1, (bytes - 14) / 7));
    std::string nest;
    for (int i = 0; i < levels; ++i) nest += "<s>";
    nest += "v";
    for (int i = 0; i < levels; ++i) nest += "</s>";
    return "<root>" + GrowWhole(bytes - 13, ' ', [&](int) { return nest; }) + "</root>";
}

// An empty element of one name per four bytes: the most entries per byte, each one
// replacing the last (holes, then compaction).
std::string XmlRepeatedEmpty(std::size_t bytes) {
    return "<root>" + GrowWhole(bytes - 13, ' ', [](int) { return std::string("<a/>"); }) + "</root>";
}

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

void PerKiB(benchmark::State& state, std::size_t bytes) {
    state.counters["per_KiB"] =
        benchmark::Counter(static_cast<double>(bytes) / KiB, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

template <std::string (*Make)(std::size_t)>
void BM_UnserializePerKiB(benchmark::State& state) {
    SilenceMessageBoxes();
    const std::string text = Make(static_cast<std::size_t>(state.range(0)) * KiB);
    TVSerialize reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.Unserialize(text));
    PerKiB(state, text.size());
}

template <std::string (*Make)(std::size_t)>
void BM_XmlToArrPerKiB(benchmark::State& state) {
    const std::string xml = Make(static_cast<std::size_t>(state.range(0)) * KiB);
    for (auto _ : state) benchmark::DoNotOptimize(XmlToArr(AnsiToWide(xml)));
    PerKiB(state, xml.size());
}

// The check-in's steps after the exchange: envelope, zlib, key, reader. The size is
// that of the text the reader gets; wire_bytes is the body the server sent for it.
template <std::string (*Make)(std::size_t)>
void BM_CheckInReplyPerKiB(benchmark::State& state) {
    SilenceMessageBoxes();
    const std::string text = Make(static_cast<std::size_t>(state.range(0)) * KiB);
    const std::string body = ReplyBody(text);
    const std::string tag = sys::AppTitle;
    for (auto _ : state) {
        TVTransfer transfer;
        transfer.Response = body;
        if (!transfer.Unwrap(tag, tag)) state.SkipWithError("no envelope");
        transfer.Inflate();
        std::string decoded;
        transfer.Decode(ReplyKey, decoded);
        benchmark::DoNotOptimize(TVSerialize().Unserialize(transfer.Response));
    }
    PerKiB(state, text.size());
    state.counters["wire_bytes"] = static_cast<double>(body.size());
}

#define KIB_SIZES ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->ArgName("KiB")->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_UnserializePerKiB<SerializedOrdinary>) KIB_SIZES;
BENCHMARK(BM_UnserializePerKiB<SerializedNested>) KIB_SIZES;
BENCHMARK(BM_UnserializePerKiB<SerializedMalformed>) KIB_SIZES;
BENCHMARK(BM_XmlToArrPerKiB<XmlOrdinary>) KIB_SIZES;
BENCHMARK(BM_XmlToArrPerKiB<XmlNested>) KIB_SIZES;
BENCHMARK(BM_XmlToArrPerKiB<XmlRepeatedEmpty>) KIB_SIZES;
BENCHMARK(BM_CheckInReplyPerKiB<SerializedOrdinary>) KIB_SIZES;
BENCHMARK(BM_CheckInReplyPerKiB<SerializedNested>) KIB_SIZES;
BENCHMARK(BM_CheckInReplyPerKiB<SerializedMalformed>) KIB_SIZES;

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
