// A sound server of the test's own, where a user would hear the player: Debian's
// PulseAudio, or PipeWire with its pulse server and WirePlumber, in a private
// runtime folder (its own socket, state and session bus), with a null sink as
// the default output. What was played is recorded at the sink's monitor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testsupport {

class SoundServer {
public:
    enum class Kind { PulseAudio, PipeWire };
    static const char* Name(Kind kind);

    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the server with a null sink `sink` as the default output.
    bool Start(Kind kind, const std::string& sink = "kestrune_test");
    // Kills the server (every process of it) at once, as a crash would.
    bool Kill();
    // Starts it again on the same socket, with the same null sink as default.
    bool Restart();
    void Stop();

    // For this process (libpulse reads them) and for children.
    void ApplyToThisProcess() const;
    std::vector<std::string> Env() const;
    std::string Socket() const { return runtime_ + "/pulse/native"; }
    std::string Error() const { return error_; }

    // pactl with the server's environment; false when it fails. `out`: its output.
    bool Pactl(const std::vector<std::string>& args, std::string* out = nullptr);
    bool AddNullSink(const std::string& name);
    bool SetDefaultSink(const std::string& name);
    // Playback streams the server has now (one line each), "" on none.
    std::string SinkInputs();
    // The sink a playback stream of this process plays on, "" when none.
    std::string SinkOfOurStream();

private:
    bool Launch();
    [[nodiscard]] bool AwaitReady(std::chrono::milliseconds timeout);

    Kind kind_ = Kind::PulseAudio;
    std::string dir_, runtime_, sink_, error_;
    std::string busAddress_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;
    std::unique_ptr<ChildProcess> bus_;
};

// parecord of a sink's monitor into a file: float stereo at 44100 Hz.
class MonitorRecorder {
public:
    ~MonitorRecorder();
    bool Start(SoundServer& server, const std::string& sink, const std::string& path);
    // Ends the recording (the file keeps what came).
    void Stop();
    std::vector<float> Samples() const;
    // Frames recorded so far.
    long long Frames() const;

private:
    ChildProcess process_;
    std::string path_;
};

}  // namespace testsupport
