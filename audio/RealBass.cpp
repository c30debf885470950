#include "TVAudioUnit.h"

// Kept apart from the engine so that a program or test that binds its own table
// does not need the library at link time.
BassApi RealBass() {
    BassApi api;
    api.BASS_GetVersion = ::BASS_GetVersion;
    api.BASS_Init = ::BASS_Init;
    api.BASS_ErrorGetCode = ::BASS_ErrorGetCode;
    api.BASS_SetConfig = ::BASS_SetConfig;
    api.BASS_SetVolume = ::BASS_SetVolume;
    api.BASS_StreamCreateURL = ::BASS_StreamCreateURL;
    api.BASS_StreamGetFilePosition = ::BASS_StreamGetFilePosition;
    api.BASS_StreamFree = ::BASS_StreamFree;
    api.BASS_ChannelGetTags = ::BASS_ChannelGetTags;
    api.BASS_ChannelSetSync = ::BASS_ChannelSetSync;
    api.BASS_ChannelPlay = ::BASS_ChannelPlay;
    return api;
}
