// A check-in reply from the body on: the envelope, zlib, the key, the serialized
// text and the fields the check-in reads, in the check-in's order and within the
// check-in's bounds on a reply; then the check-in's own reading of the same body,
// which must come to the same.
//
// Byte 0 picks what the rest is. Even: the reply body exactly as received. Odd: the
// serialized text the server meant; this target encodes it as the server does (key,
// zlib at a level from bits 1-3, envelope), cut short by the number of bytes in bits
// 4-7, so that the stages behind zlib see fuzzed text too. Encoded text must then
// come back as it was, or as its beginning when the zlib stream was cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

#include "FuzzCommon.h"
#include "System.h"
#include "TVCommonUnit.h"
#include "TVErrors.h"
#include "TVSerializeUnit.h"
#include "TVTransferUnit.h"
#include "initUnit.h"

namespace {

std::string Encode(const std::string& text, int level, std::size_t cut) {
    std::string keyed = text;
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = static_cast<char>(keyed[i] ^ ReplyKey[i % ReplyKey.size()]);
    uLongf length = compressBound(keyed.size());
    std::string packed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(keyed.data()),
                  keyed.size(), level) != Z_OK)
        __builtin_trap();
    packed.resize(length > cut ? length - cut : 0);
    const std::string tag = sys::AppTitle;
    return tag + ":Begin" + packed + tag + ":End";
}

// The fields the check-in acts on.
void ReadFields(const TVArrPtr& answer) {
    if (!answer) return;
    try {
        if (DigitsToInt(answer->Get("error")) == 1) (void)answer->Get("errormsg");
        else if (DigitsToInt(answer->Get("message")) == 1) (void)answer->Get("msg");
    } catch (const EConvertError&) {  // a number beyond 32 bits: the window's error report
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceMessageBoxes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool encoded = data[0] & 1;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = data[0] >> 4;

    TVTransfer transfer;
    transfer.Response = encoded ? Encode(rest, (data[0] >> 1) & 7, cut) : rest;
    const std::string received = transfer.Response;

    if (!transfer.Unwrap(sys::AppTitle, sys::AppTitle)) {
        if (encoded || transfer.Response != received) __builtin_trap();
        return 0;
    }
    const std::string packed = transfer.Response;
    try {
        transfer.Inflate(MaxReplyTextBytes);
    } catch (const ECompressionError&) {
        // Bad data keeps the compressed text. A cut stream is no error.
        if (transfer.Response != packed || (encoded && cut == 0)) __builtin_trap();
        return 0;
    }
    if (transfer.Response.size() > MaxReplyTextBytes) __builtin_trap();
    std::string text;
    transfer.Decode(ReplyKey, text);
    if (text != transfer.Response) __builtin_trap();
    if (encoded && (cut == 0 ? text != rest : rest.compare(0, text.size(), text) != 0)) __builtin_trap();

    TVArrPtr answer;
    bool past = false;
    try {
        answer = TVSerialize().Unserialize(transfer.Response, ReplyLimits);
        Walk(answer);
        ReadFields(answer);
    } catch (const EConvertError&) {
        return 0;
    } catch (const ENestingError&) {
        past = true;
    } catch (const ELimitError&) {
        past = true;
    }
    // The check-in's reading: past a bound it fails with "Error"; else the same array.
    if (received.size() > MaxReplyBodyBytes) return 0;
    try {
        const CheckInReply reply = ReadCheckInReply(received);
        if (past || !reply.unwrapped || !reply.answer != !answer) __builtin_trap();
        if (answer && reply.answer->Count() != answer->Count()) __builtin_trap();
    } catch (const ELimitError& e) {
        if (!past || std::string(e.what()) != "Error") __builtin_trap();
    }
    return 0;
}
