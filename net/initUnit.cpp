#include "initUnit.h"

#include <array>
#include <string_view>
#include <vector>

#include "System.h"
#include "TVCommonUnit.h"
#include "TVSerializeUnit.h"
#include "TVTransferUnit.h"

#ifndef KESTRUNE_PRODUCTION
#error "KESTRUNE_PRODUCTION, KESTRUNE_PRODUCTION_HOST, KESTRUNE_DEVELOPMENT_HOST and KESTRUNE_REPLY_KEY come from the build"
#endif

namespace {

constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "the reply key must be written in hexadecimal digits";
}

constexpr std::array<char, 16> KeyFromHex(std::string_view hex) {
    std::array<char, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
    return key;
}

static_assert(sizeof(KESTRUNE_REPLY_KEY) == 33, "the reply key must be 16 bytes, 32 hexadecimal digits");
// Decoded while compiling, so a bad setting stops the build instead of the player.
constexpr std::array<char, 16> KeyBytes = KeyFromHex(KESTRUNE_REPLY_KEY);

const std::string AppName = sys::AppTitle;

const char* const ConnectionFailed = "Error connection to server, Pleser check your Internet Connection [1]";
const char* const NoReplyArray = "Error connection to server, Pleser check your Internet Connection [2] ";

}  // namespace

TVArrPtr ConfigArr;
const std::string ReplyKey(KeyBytes.data(), KeyBytes.size());

TVArrPtr BuildConfig(bool production, const std::string& productionHost, const std::string& developmentHost) {
    TVArrPtr config = TVArr::Create();
    config->Put("ver", "1.1");
    config->Put("isserver", production);
    if (StrToBool(config->Get("isserver")))
        config->Put("scriptPath", "http://" + productionHost + "/kestrune/e/");
    else
        config->Put("scriptPath", "http://" + developmentHost + "/" + productionHost + "/kestrune/e/");
    return config;
}

void InitConfig() {
    if (ConfigArr) return;
    ConfigArr = BuildConfig(KESTRUNE_PRODUCTION != 0, KESTRUNE_PRODUCTION_HOST, KESTRUNE_DEVELOPMENT_HOST);
}

void CheckIn(const std::function<void()>& hideMemo) {
    InitConfig();
    CheckInWith(*ConfigArr, hideMemo);
}

void CheckInWith(const TVArr& config, const std::function<void()>& hideMemo) {
    const std::vector<std::string> formLines{"ver=" + config.Get("ver")};
    TVTransfer transfer;
    std::string reply;
    transfer.Post(config.Get("scriptPath") + "init.php", formLines, reply);

    if (!transfer.Unwrap(AppName, AppName)) {
        sys::ShowMessage(ConnectionFailed);
        sys::ExitProcess(0);
    }
    transfer.Inflate();  // bad zlib data leaves here, for the window's error report
    std::string text;
    transfer.Decode(ReplyKey, text);

    TVSerialize reader;
    TVArrPtr answer = reader.Unserialize(transfer.Response);
    if (!answer) {
        sys::ShowMessage(NoReplyArray);
        sys::ExitProcess(0);
    }
    if (DigitsToInt(answer->Get("error")) == 1) {
        // LF then CR, in that order; not CR LF.
        sys::ShowMessage("Error!\n\r" + answer->Get("errormsg"));
        sys::ExitProcess(0);
    } else if (DigitsToInt(answer->Get("message")) == 1) {
        sys::ShowMessage(answer->Get("msg"));
    }
    if (StrToBool(config.Get("isserver")) && hideMemo) hideMemo();
}
