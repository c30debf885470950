// bench_core_input: reads given inputs with one reader, in an optimised build, and
// prints for each the time of the read (freeing the result included), the peak of
// heap in use during it and the process's peak resident size.
//
//   bench_core_input unserialize|xml|checkin FILE...
//
// FILE may be gzip-compressed. The inputs are read as the fuzz targets read them:
// `unserialize` takes the text as it is; `xml` and `checkin` take the first byte as
// the fuzz targets' selector (xml: even = UTF-8, odd = raw UTF-16 units; checkin:
// even = the reply body as received, odd = serialized text that is first encoded as
// the server does, at the zlib level of bits 1-3). The check-in reading is the
// check-in's own: ReadCheckInReply, from the body on.
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <zlib.h>

#include "HeapCount.h"
#include "System.h"
#include "TVSerializeUnit.h"
#include "TVTransferUnit.h"
#include "TVXmlUnit.h"
#include "initUnit.h"

namespace {

bool ReadFile(const char* path, std::string& out) {
    gzFile f = gzopen(path, "rb");
    if (!f) return false;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    gzclose(f);
    return n == 0;
}

std::string Encode(const std::string& text, int level) {
    std::string keyed = text;
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = static_cast<char>(keyed[i] ^ ReplyKey[i % ReplyKey.size()]);
    uLongf length = compressBound(static_cast<uLong>(keyed.size()));
    std::string packed(length, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(keyed.data()),
              static_cast<uLong>(keyed.size()), level);
    packed.resize(length);
    const std::string tag = sys::AppTitle;
    return tag + ":Begin" + packed + tag + ":End";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s unserialize|xml|checkin FILE...\n", argv[0]);
        return 2;
    }
    sys::Handlers handlers;
    handlers.messageBox = [](const sys::MessageBoxRequest&) {};
    sys::SetHandlers(std::move(handlers));
    const std::string reader = argv[1];
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        std::string data;
        if (!ReadFile(argv[i], data)) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 2;
        }
        // The input as the reader gets it, prepared before the clock starts.
        std::string text;
        std::u16string wide;
        if (reader == "unserialize") {
            text = data;
        } else if (reader == "xml" && !data.empty()) {
            if (static_cast<unsigned char>(data[0]) % 2 == 0) {
                wide = AnsiToWide(data.substr(1));
            } else {
                wide.resize((data.size() - 1) / 2);
                std::memcpy(wide.data(), data.data() + 1, wide.size() * 2);
            }
        } else if (reader == "checkin" && !data.empty()) {
            const unsigned char selector = static_cast<unsigned char>(data[0]);
            text = selector & 1 ? Encode(data.substr(1), (selector >> 1) & 7) : data.substr(1);
        } else if (reader != "xml" && reader != "checkin") {
            std::fprintf(stderr, "unknown reader %s\n", reader.c_str());
            return 2;
        }
        data = std::string();

        std::string outcome = "ok";
        heapcount::ResetPeak();
        const std::size_t before = heapcount::InUse();
        const auto start = std::chrono::steady_clock::now();
        try {
            if (reader == "unserialize") {
                outcome = TVSerialize().Unserialize(text) ? "array" : "none";
            } else if (reader == "xml") {
                outcome = XmlToArr(wide)->Count() >= 0 ? "array" : "?";
            } else {
                const CheckInReply reply = ReadCheckInReply(std::move(text));
                outcome = reply.answer ? "array" : reply.unwrapped ? "none" : "no envelope";
            }
        } catch (const std::exception& e) {
            outcome = std::string("error: ") + e.what();
            if (outcome.size() > 70) outcome.resize(70);
            for (char& c : outcome) if (c == '\n') c = ' ';
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t peak = heapcount::Peak() - before;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const char* name = std::strrchr(argv[i], '/');
        std::printf("%-44s %9.3f s  heap peak %9.1f MB  max RSS %8.1f MB  %s\n", name ? name + 1 : argv[i], seconds,
                    static_cast<double>(peak) / 1e6, static_cast<double>(usage.ru_maxrss) / 1e3, outcome.c_str());
        std::fflush(stdout);
        if (outcome.rfind("error", 0) == 0 && outcome.find("Error") == std::string::npos) status = 0;
    }
    return status;
}
