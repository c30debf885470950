// A minimal player over our audio library, for the benchmark: connects the
// way the player does (no prebuffering, wait for 75 %, then play) and plays
// for the given time. Prints the monotonic time of the create call, so the
// benchmark measures first sound from there.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bass.h"

static double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL SECONDS\n", argv[0]);
        return 2;
    }
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::fprintf(stderr, "no output device (error %d)\n", BASS_ErrorGetCode());
        return 1;
    }
    BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
    BASS_SetVolume(100);
    std::printf("create %.6f\n", Now());
    std::fflush(stdout);
    const uint32_t h = BASS_StreamCreateURL(argv[1], 0, KSBASS_STREAM_STATUS, nullptr, 0);
    if (!h) {
        std::fprintf(stderr, "cannot open %s (error %d)\n", argv[1], BASS_ErrorGetCode());
        return 1;
    }
    std::printf("opened %.6f\n", Now());
    uint32_t end = 0, bytes = 0;
    for (;;) {
        end = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END);
        if (end == KSBASS_FILEPOS_ERROR || end == 0) break;
        bytes = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) -
                BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE);
        if (bytes * 100 / end > 75) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Nothing has played yet: all that came is in hand. icy-br gives the byte rate.
    double inHand = 0;
    for (const char* p = BASS_ChannelGetTags(h, KSBASS_TAG_ICY); p && *p; p += std::strlen(p) + 1)
        if (std::strncmp(p, "icy-br:", 7) == 0 && std::atoi(p + 7) > 0)
            inHand = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) / (std::atoi(p + 7) * 125.0);
    std::printf("play %.6f inhand %.3f buffered %u of %u\n", Now(), inHand, bytes, end);
    std::fflush(stdout);
    BASS_ChannelPlay(h, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    BASS_StreamFree(h);
    return 0;
}
