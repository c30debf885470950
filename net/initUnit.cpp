#include "initUnit.h"

#include <array>
#include <string_view>
#include <vector>

#include "BuildSettings.h"
#include "System.h"
#include "TVCommonUnit.h"
#include "TVErrors.h"
#include "TVSerializeUnit.h"
#include "TVTransferUnit.h"

namespace {

const std::string AppName = sys::AppTitle;

const char* const ConnectionFailed = "Error connection to server, Pleser check your Internet Connection [1]";
const char* const NoReplyArray = "Error connection to server, Pleser check your Internet Connection [2] ";

}  // namespace

TVArrPtr ConfigArr;
const std::string ReplyKey(build::ReplyKey);

TVArrPtr BuildConfig(bool production, const std::string& productionHost, const std::string& developmentHost) {
    TVArrPtr config = TVArr::Create();
    config->Put("ver", "1.1");
    config->Put("isserver", production);
    // The base follows the stored entry, the same one CheckInWith tests before hiding the memo.
    if (StrToBool(config->Get("isserver")))
        config->Put("scriptPath", "http://" + productionHost + "/kestrune/e/");
    else
        config->Put("scriptPath", "http://" + developmentHost + "/" + productionHost + "/kestrune/e/");
    return config;
}

void InitConfig() {
    // CheckIn calls this too, so a configuration already built is kept.
    if (ConfigArr) return;
    ConfigArr = BuildConfig(build::Production, std::string(build::ProductionHost), std::string(build::DevelopmentHost));
}

void CheckIn(const std::function<void()>& hideMemo) {
    InitConfig();
    CheckInWith(*ConfigArr, hideMemo);
}

CheckInReply ReadCheckInReply(std::string body) {
    if (body.size() > MaxReplyBodyBytes) throw ELimitError("Error");
    TVTransfer transfer;
    transfer.Response = std::move(body);
    CheckInReply reply;
    if (!transfer.Unwrap(AppName, AppName)) return reply;
    reply.unwrapped = true;
    transfer.Inflate(MaxReplyTextBytes);  // bad zlib data leaves here, for the window's error report
    {
        std::string text;
        transfer.Decode(ReplyKey, text);
    }
    try {
        reply.answer = TVSerialize().Unserialize(transfer.Response, ReplyLimits);
    } catch (const ELimitError&) {
        throw ELimitError("Error");
    } catch (const ENestingError&) {
        throw ELimitError("Error");
    }
    return reply;
}

void CheckInWith(const TVArr& config, const std::function<void()>& hideMemo) {
    const std::vector<std::string> formLines{"ver=" + config.Get("ver")};
    std::string body;
    {
        TVTransfer transfer;
        // Anything longer is past the bound anyway: stop reading there.
        transfer.Http.MaxBodyBytes = MaxReplyBodyBytes;
        transfer.Post(config.Get("scriptPath") + "init.php", formLines, body);
    }
    const CheckInReply reply = ReadCheckInReply(std::move(body));
    if (!reply.unwrapped) {
        sys::ShowMessage(ConnectionFailed);
        sys::ExitProcess(0);
    }
    const TVArrPtr& answer = reply.answer;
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
