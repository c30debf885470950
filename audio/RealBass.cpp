#include "TVAudioUnit.h"

// Kept apart from the engine so that a program or test that binds its own table
// does not need the library at link time.
BassApi RealBass() {
    BassApi api;
#define TVAUDIO_BIND_REAL(result, name, parameters) api.BASS_##name = ::BASS_##name;
    KSBASS_CALLS(TVAUDIO_BIND_REAL)
#undef TVAUDIO_BIND_REAL
    return api;
}
