// make_large_seeds TARGET DIR [MAX_BYTES]: writes the large structured inputs of
// LargeInputs.h that TARGET reads (fuzz_unserialize, fuzz_xml, fuzz_checkin_reply)
// into DIR, every shape at 16 KiB, 128 KiB and MAX_BYTES (default 1 MiB), each with
// the selector byte the target reads first (XML: 0, UTF-8; a check-in reply: 0x0D,
// serialized text the target encodes as the server does). fuzz/run.sh seeds the
// large runs with them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "LargeInputs.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s fuzz_unserialize|fuzz_xml|fuzz_checkin_reply DIR [MAX_BYTES]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const std::string dir = argv[2];
    const std::size_t max = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (1u << 20);
    std::string prefix;
    const std::vector<large::Shape>* shapes = &large::SerializedShapes();
    if (target == "fuzz_xml") {
        prefix = std::string(1, '\0');
        shapes = &large::XmlShapes();
    } else if (target == "fuzz_checkin_reply") {
        prefix = "\x0D";
    } else if (target != "fuzz_unserialize") {
        std::fprintf(stderr, "no large inputs for %s\n", target.c_str());
        return 2;
    }
    for (const large::Shape& shape : *shapes) {
        for (std::size_t bytes : {std::size_t{16} << 10, std::size_t{128} << 10, max}) {
            if (bytes > max || bytes < 64 + prefix.size()) continue;
            const std::string path = dir + "/large-" + shape.name + "-" + std::to_string(bytes);
            std::ofstream out(path, std::ios::binary);
            out << prefix << shape.make(bytes - prefix.size());
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
