/* Kestrune's audio library: internet radio streams in, sound out, behind eleven calls.
 *
 * A C interface so that the engine can hold the calls in a table of function
 * pointers bound at start (and a test can bind a scripted fake instead).
 * Every call may be made from any thread. No call ever waits for a user
 * callback to return, and none but BASS_StreamCreateURL (and BASS_Init, for the
 * sound server) waits on the network or the sound server.
 *
 * The library's threads carry names (as ps, top and debuggers show them):
 * "ks-download" (a stream's transfer, also its name look-up), "ks-decode" (a
 * stream's decoder, which also reconnects it), "ks-output" (the sound server's
 * loop), "ks-filesink" (the file or silent output), "ks-notify" (the syncs) and
 * "ks-ender" (the ending of freed or cancelled streams).
 */
#ifndef KESTRUNE_BASS_H
#define KESTRUNE_BASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KSBASS_API __attribute__((visibility("default")))
#else
#define KSBASS_API
#endif

/* Version word: major in the high byte of the high 16 bits, minor in the low byte. */
#define KSBASS_VERSION 0x02030000u

/* Error codes, as returned by BASS_ErrorGetCode for the calling thread's last failed call. */
#define KSBASS_OK            0   /* the last call succeeded */
#define KSBASS_ERROR_MEM     1   /* out of memory */
#define KSBASS_ERROR_FILEOPEN 2  /* the address could not be opened (refused, unreachable, bad address) */
#define KSBASS_ERROR_DRIVER  3   /* no output device could be opened */
#define KSBASS_ERROR_HANDLE  5   /* not a valid stream handle (0, freed, or never made) */
#define KSBASS_ERROR_FORMAT  6   /* the data is in no format a decoder accepts */
#define KSBASS_ERROR_INIT    8   /* BASS_Init has not been called successfully */
#define KSBASS_ERROR_ALREADY 14  /* already initialised */
#define KSBASS_ERROR_ILLPARAM 20 /* a parameter is out of range */
#define KSBASS_ERROR_NOTAVAIL 37 /* the requested data is not available */
#define KSBASS_ERROR_TIMEOUT 40  /* the server did not answer in time */
#define KSBASS_ERROR_FILEFORM 41 /* unsupported address scheme or file form */
#define KSBASS_ERROR_HTTP    42  /* the server answered with an error status */
#define KSBASS_ERROR_CANCEL  43  /* the stream was freed while it was being opened */
#define KSBASS_ERROR_CERT    44  /* https: the server's certificate was refused (another name, expired, unknown authority) */
#define KSBASS_ERROR_UNKNOWN (-1)

/* BASS_SetConfig options. Each applies to streams created after it is set. */
#define KSBASS_CONFIG_NET_PREBUF 15  /* per cent of the download buffer to fill before StreamCreateURL returns; 0 = none (default 75) */
#define KSBASS_CONFIG_NET_CONNECT_TIMEOUT 0x10001  /* ms to wait for the connection (default 10000) */
#define KSBASS_CONFIG_NET_STALL_TIMEOUT   0x10002  /* ms without any data before a stream gives up (default 10000) */
#define KSBASS_CONFIG_NET_BUFFER          0x10003  /* the download buffer as a time span in ms at the stream's bit rate (default 600) */
#define KSBASS_CONFIG_NET_RECONNECT       0x10004  /* tries to reconnect a playing stream whose connection dropped or
                                                      stalled, 0..100; 0 = never (default 100: the time decides) */
#define KSBASS_CONFIG_NET_RECONNECT_TIME     0x10006  /* ms a dropped stream keeps trying, counted from the drop, 1..3600000
                                                         (default 180000); tries end at whichever limit comes first */
#define KSBASS_CONFIG_NET_RECONNECT_MAXDELAY 0x10007  /* the longest wait between two tries in ms, 1..600000 (default 15000) */
#define KSBASS_CONFIG_NET_RECONNECT_DELAY 0x10005  /* ms before the first try, doubled before each further one, 1..60000
                                                      (default 1000: waits of 1, 2, 4, 8, then 15 s each; a try at
                                                      once when the system's links or routes come back) */
#define KSBASS_CONFIG_NET_CANCEL_UPTO     0x10008  /* cancels every opening (BASS_StreamCreateURL) whose user word is
                                                      1..value: see below (default 0: none) */

/* KSBASS_CONFIG_NET_CANCEL_UPTO: a caller that numbers its openings by their user
 * words, counting up (the engine's connection generations), cancels all of its
 * older ones at once, also those whose handle it has not got yet. Every
 * BASS_StreamCreateURL whose user word is not 0 and at most the value fails with
 * KSBASS_ERROR_CANCEL: one under way returns within 100 ms of the BASS_SetConfig,
 * whatever its server or name look-up is doing (it waits for neither); one started
 * later fails at once. The value only rises: a lower one than the last is ignored
 * (and the call succeeds). A user word of 0 is never cancelled so. Streams already
 * open are not touched: BASS_StreamFree ends those. */

/* BASS_StreamCreateURL flags. */
#define KSBASS_STREAM_STATUS 0x800000u  /* pass the server's status line to the download callback */

/* BASS_StreamGetFilePosition modes. */
#define KSBASS_FILEPOS_DECODE   0  /* bytes of the download the decoder has consumed */
#define KSBASS_FILEPOS_DOWNLOAD 1  /* bytes of audio downloaded (metadata blocks excluded) */
#define KSBASS_FILEPOS_END      2  /* a live stream: the download buffer's size in bytes; fails (NOTAVAIL)
                                      once the download has ended, as there is nothing more to buffer */
#define KSBASS_FILEPOS_ERROR    0xFFFFFFFFu

/* BASS_ChannelGetTags kinds. */
#define KSBASS_TAG_HTTP 3  /* not used by the player */
#define KSBASS_TAG_ICY  4  /* "name:value" header lines, each NUL-terminated, ending with an empty string;
                              the name in lower case and no blanks around the value, whatever the server
                              sent ("Icy-Name:  Jazz" is "icy-name:Jazz"; kind 3 has the lines as sent) */
#define KSBASS_TAG_META 5  /* the latest metadata text, e.g. "StreamTitle='A - B';StreamUrl='';"; a title
                              made from a stream's comments that holds "';" has its length in bytes in
                              front: "StreamTitleLength='9';StreamTitle='Rock';n';';" */
#define KSBASS_TAG_LOCATION 0x10000  /* where the stream came from, a block like kind 4: one
                                        "redirect:<code> <Location>" per redirect followed, then
                                        "url:<the address finally read>" (not used by the player) */
#define KSBASS_TAG_BITRATE 0x10001  /* the stream's own bit rate in kbit/s as decimal text ("128"), as the
                                       decoder reads it, whatever icy-br says: an MP3 frame header's rate,
                                       an Ogg link's nominal rate (identification header), else what the
                                       frames measure (ADTS: those downloaded so far, up to a second; MP3
                                       of varying rate: those decoded), given as the nearest rate of the
                                       usual ladder from 8 to 320; NULL while none is known */

/* BASS_ChannelSetSync types. */
#define KSBASS_SYNC_META 4  /* a metadata change, at the moment its audio starts to play */
#define KSBASS_SYNC_END  2  /* a playing stream has ended for good (its server closed it and it is not
                               reconnected, or the tries to reconnect are spent); data: an empty text */

/* Download callback.
 * Thread: the thread that called BASS_StreamCreateURL, inside that call, never
 * any other. Called with the server's status line (NUL-terminated) and length 0
 * while the stream is being opened, also when the status is an error; other calls
 * (data, end of download) may follow. `buffer` is valid only during the call.
 * From inside it may call any of the eleven calls. It may block (the engine sends
 * a synchronous window message), which holds up that opening and nothing else.
 * `user` is the word given to BASS_StreamCreateURL. */
typedef void KSBASS_DOWNLOADPROC(const void* buffer, uint32_t length, uint32_t user);

/* Sync callback.
 * Thread: the library's one notifier thread, never the output, decoder or download
 * thread, nor the thread of any of the eleven calls; syncs run one at a time,
 * those of one stream in the order of its events. May block (the engine sends a
 * synchronous window message); the library never waits for it, and no call waits for it either (a
 * BASS_StreamFree returns while a sync of its stream may still run). From inside it
 * may call any of the eleven calls, BASS_StreamFree included. For KSBASS_SYNC_META
 * `data` points at the new metadata text (NUL-terminated), valid only during the
 * call. `data` is pointer-sized so that it can carry that pointer on 64-bit systems.
 * `user` is the word given to BASS_ChannelSetSync. */
typedef void KSBASS_SYNCPROC(uint32_t sync, uint32_t channel, uintptr_t data, uint32_t user);

/* The eleven calls, each listed once as KSBASS_CALL(result, name, parameters), the
 * name without its BASS_ prefix. The declarations below, the engine's table of
 * function pointers, the test fakes' tables and the shared library's export list
 * are all made from this list. Every call catches whatever fails inside it and
 * reports it through BASS_ErrorGetCode; no exception ever leaves the library. */
#define KSBASS_CALLS(KSBASS_CALL) \
    /* The version word; its high 16 bits are 0x0203. */ \
    KSBASS_CALL(uint32_t, GetVersion, (void)) \
    /* Opens the output device: device -1 is the default one, `freq` the output rate. \
     * `win` and `dsguid` are accepted and ignored. Non-zero on success. */ \
    KSBASS_CALL(int, Init, (int device, uint32_t freq, uint32_t flags, void* win, const void* dsguid)) \
    /* The code of the calling thread's last failed call, or KSBASS_OK after a success. */ \
    KSBASS_CALL(int, ErrorGetCode, (void)) \
    /* Sets a global option. Non-zero on success. */ \
    KSBASS_CALL(int, SetConfig, (uint32_t option, uint32_t value)) \
    /* The player's own output gain, 0 (silence) to 100 (unity), on a perceptual curve. \
     * Never the system's master volume. Non-zero on success. */ \
    KSBASS_CALL(int, SetVolume, (uint32_t volume)) \
    /* Opens an http:// or https:// stream. Returns once the stream is open and its \
     * format known (without waiting for the buffer to fill when NET_PREBUF is 0), or 0 \
     * with an error code. The connection and the final response's headers (redirects \
     * included) must come within KSBASS_CONFIG_NET_CONNECT_TIMEOUT of the start, all \
     * together, else KSBASS_ERROR_TIMEOUT: a server that trickles holds no opening \
     * longer. KSBASS_CONFIG_NET_CANCEL_UPTO cancels an opening by its user word, and \
     * BASS_StreamFree by its handle (taken when the opening starts; handles count up \
     * and are not reused): it then returns 0 with KSBASS_ERROR_CANCEL, at once. \
     * `proc` gets `user` back with every call. */ \
    KSBASS_CALL(uint32_t, StreamCreateURL, \
                (const char* url, uint32_t offset, uint32_t flags, KSBASS_DOWNLOADPROC* proc, uint32_t user)) \
    /* A position in the stream's download, see the FILEPOS modes; KSBASS_FILEPOS_ERROR on failure. */ \
    KSBASS_CALL(uint32_t, StreamGetFilePosition, (uint32_t handle, uint32_t mode)) \
    /* Stops the stream and releases it, also while it waits to reconnect or is \
     * reconnecting, and returns at once: it never waits on the network, a name \
     * look-up, a decoder or the sound server. When it returns the handle is invalid, \
     * the stream's voice is out of the mix, and no sync of the stream starts any more \
     * (one already under way may still run: this does not wait for it). The rest of \
     * the ending (the transfer's cleanup, joining the stream's threads) is done by \
     * the library's ender thread, which the library joins when the process exits; a \
     * name look-up the stream leaves behind finishes by itself, in the system \
     * resolver's own time, and is then dropped. \
     * Safe on 0 or a freed handle (returns 0, error KSBASS_ERROR_HANDLE). */ \
    KSBASS_CALL(int, StreamFree, (uint32_t handle)) \
    /* Tag data of the stream (see the TAG kinds), or NULL. The pointer stays valid \
     * until the stream is freed or the same kind is asked for again. */ \
    KSBASS_CALL(const char*, ChannelGetTags, (uint32_t handle, uint32_t tags)) \
    /* Registers a sync; `proc` gets `user` back with every call. Returns the sync's \
     * handle, 0 on failure. */ \
    KSBASS_CALL(uint32_t, ChannelSetSync, \
                (uint32_t handle, uint32_t type, uint64_t param, KSBASS_SYNCPROC* proc, uint32_t user)) \
    /* Starts the stream's output. Non-zero on success; safe on 0 or a freed handle. \
     * From then on a dropped or stalled connection is reconnected to the same address \
     * (see KSBASS_CONFIG_NET_RECONNECT): the handle stays, the output plays silence \
     * during the gap, and the new connection's titles reach the syncs as usual. After \
     * the last try the stream stays silent and KSBASS_FILEPOS_END fails. */ \
    KSBASS_CALL(int, ChannelPlay, (uint32_t handle, int restart))

#define KSBASS_DECLARE_CALL(result, name, parameters) KSBASS_API result BASS_##name parameters;
KSBASS_CALLS(KSBASS_DECLARE_CALL)
#undef KSBASS_DECLARE_CALL

#ifdef __cplusplus
}
#endif

#endif
