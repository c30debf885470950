// Real servers for tests, all on 127.0.0.1 on free ports, stopped by their
// destructors whatever happens (and by themselves if the test process dies).
//
//   testsupport::IcecastServer ice;
//   ASSERT_TRUE(ice.Start()) << ice.Error();
//   std::string url = ice.Url("mp3");            // http://127.0.0.1:<port>/tone.mp3
//   ASSERT_TRUE(ice.SetTitle("mp3", "Artist - Next Song"));
//
//   testsupport::StreamServer streams;
//   ASSERT_TRUE(streams.Start()) << streams.Error();
//   std::string url = streams.Url("/icy?metaint=1");
//
// Every call may be made from any thread; each object serialises its own calls.
// The servers are started by Python scripts in this folder (see README.md).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found).
int FreePort();

// Absolute path of a file in tests/support/, independent of the working directory.
std::string SupportFile(const std::string& name);
// The Python interpreter the scripts here run with (Debian's, with numpy).
std::string PythonInterpreter();

// A plain HTTP/1.0 GET over a socket, reading the reply as it comes: for tests that
// check what a server sends. Stops after `maxBody` body bytes, at the server's
// close, or at `timeout`, whichever is first.
struct HttpReply {
    bool connected = false;             // a TCP connection was made and the request sent
    bool complete = false;              // a full header block arrived
    std::string statusLine;             // "HTTP/1.0 200 OK", "ICY 200 OK", ...
    int status = 0;                     // the number in the status line
    std::vector<std::pair<std::string, std::string>> headers;   // as received, in order
    std::string body;
    // The value of the first header of that name (case-insensitive), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};
HttpReply HttpGet(const std::string& url, size_t maxBody = 16384,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const std::vector<std::string>& extraHeaders = {});

// A certificate authority made for this test run (tls_authority.py, the openssl
// command) in a temporary folder that the destructor removes. A client that is to
// trust it names CaFile(); servers take one of the server files (key and
// certificate in one PEM file).
class TestAuthority {
public:
    TestAuthority() = default;
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    bool Make();
    std::string Error() const { return error_; }
    std::string CaFile() const;          // the authority's certificate
    std::string Good() const;            // for 127.0.0.1 and localhost
    std::string WrongName() const;       // for "other.example" only
    std::string Expired() const;         // for 127.0.0.1, expired a day ago
    std::string UnknownAuthority() const;  // for 127.0.0.1, from an authority no one trusts

private:
    std::string dir_;
    std::string error_;
};

// Icecast 2 with a generated tone on each mount, each from its own ffmpeg source.
// Mounts by key: "mp3" /tone.mp3 440 Hz 128 kbit/s; "aac" /tone.aac (ADTS) 550 Hz
// 128 kbit/s; "ogg" /tone.ogg (Vorbis) 660 Hz 128 kbit/s; "opus" /tone.opus (Opus in
// Ogg) 770 Hz 96 kbit/s. All 44100 Hz stereo. Listeners get icy-name, icy-genre and
// icy-br; MP3 and AAC listeners that ask for metadata get icy-metaint 16000.
struct IcecastOptions {
    std::vector<std::string> mounts{"mp3", "aac", "ogg", "opus"};
    int burstSize = -1;                 // -1: Icecast's default burst-on-connect (64 KiB); 0: none
    std::string stationName = "Kestrune Test Radio";
    std::string genre = "Test Genre";
    std::string title = "Test Artist - First Title";   // the title before any SetTitle
    std::chrono::milliseconds readyTimeout{30000};
    // Time the sources run before Start returns. Icecast's burst is what a source
    // has sent so far, so right after start a listener gets less than a full burst;
    // about 4 s fills the 64 KiB of a 128 kbit/s mount.
    std::chrono::milliseconds warmup{0};
    // A PEM file (key and certificate): Icecast also listens with TLS on a second
    // port (TlsUrl); the sources feed the plain one.
    std::string tlsCertificate;
};

class IcecastServer {
public:
    IcecastServer() = default;
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    // Returns once every mount is live (a listener gets audio at once), or false
    // with Error() set.
    bool Start(const IcecastOptions& options = {});
    int Port() const;
    // `mount` is a key ("mp3") or a path ("/tone.mp3").
    std::string Url(const std::string& mount) const;
    // "https://127.0.0.1:<tls port>/tone.mp3" (with IcecastOptions::tlsCertificate).
    std::string TlsUrl(const std::string& mount) const;
    static std::string MountPath(const std::string& key);   // "mp3" -> "/tone.mp3"
    static int ToneHz(const std::string& key);               // "mp3" -> 440
    static int Bitrate(const std::string& key);              // kbit/s, as icy-br says
    const IcecastOptions& Options() const { return options_; }

    // A new title, through Icecast's admin request (MP3, AAC: ICY metadata; Vorbis:
    // new stream comments) or, for Opus, which Icecast cannot retitle, by the source
    // chaining a new Ogg stream. Bytes pass as given (no character set conversion);
    // no newline.
    bool SetTitle(const std::string& mount, const std::string& title);
    // The source goes away: Icecast drops the mount and its listeners' connections.
    bool KillSource(const std::string& mount);
    // A new source on the mount; returns once it is live again.
    bool RestartSource(const std::string& mount);
    // The source stays connected but sends nothing (a stall); Icecast drops it after 10 s.
    bool PauseSource(const std::string& mount);
    bool ResumeSource(const std::string& mount);
    // Icecast dies (SIGKILL) with every source; listeners see the connection close.
    bool KillServer();
    // Icecast again on the same port with every mount; returns once all are live.
    bool RestartServer();
    // /status-json.xsl as Icecast gives it ("" on failure).
    std::string StatusJson();
    // The harness's description of the running server (JSON, see README.md).
    std::string Info() const;

    void Stop();
    std::string Error() const;

private:
    bool Command(const std::string& line, std::string* data = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

    mutable std::mutex mutex_;
    ChildProcess process_;
    IcecastOptions options_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::string info_;
    std::string error_;
};

// Our scripted stream server (stream_server.py): real MP3 audio with the faults and
// oddities Icecast cannot be made to show, chosen by the request path (README.md).
class StreamServer {
public:
    StreamServer() = default;
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    bool Start(std::chrono::milliseconds readyTimeout = std::chrono::seconds(30));
    // The same scenarios over HTTPS with this key and certificate (one PEM file).
    bool StartTls(const std::string& pemFile, std::chrono::milliseconds readyTimeout = std::chrono::seconds(30));
    // Plain HTTP on another local address: only for a test's own veth link to a
    // network namespace it made (never an address other machines reach).
    bool StartOn(const std::string& host, std::chrono::milliseconds readyTimeout = std::chrono::seconds(30));
    int Port() const;
    // `path` begins with "/", e.g. "/icy?metaint=1"; https:// when started with TLS.
    std::string Url(const std::string& path) const;
    // The requests received so far, as JSON (see README.md), "" on failure.
    std::string Requests() const;
    void Stop();
    std::string Error() const;

private:
    bool Launch(const std::string& pemFile, const std::string& host, std::chrono::milliseconds readyTimeout);

    mutable std::mutex mutex_;
    ChildProcess process_;
    int port_ = 0;
    bool tls_ = false;
    std::string host_ = "127.0.0.1";
    std::string error_;
};

// The servers and source clients stations run (station_servers.py, README.md): mpd's
// httpd output ("mpd-httpd"), liquidsoap's harbor ("harbor"), liquidsoap's
// output.icecast ("liquidsoap-icecast") and ezstream ("ezstream-icecast") into
// Icecast, and Icecast's admin titles on a default and a UTF-8 mount
// ("icecast-admin"). Each plays a 440 Hz tone; stopped by the destructor.
class StationServers {
public:
    StationServers() = default;
    ~StationServers();
    StationServers(const StationServers&) = delete;
    StationServers& operator=(const StationServers&) = delete;

    // Returns once a listener gets audio from every address, or false with Error() set.
    bool Start(const std::string& kind, std::chrono::milliseconds readyTimeout = std::chrono::seconds(40));
    // The address of one of its streams by name ("mpd", "harbor", "liquidsoap",
    // "ezstream", "latin1", "utf8"); "" when there is none of that name.
    std::string Url(const std::string& name) const;
    // icecast-admin: a title given in UTF-8 through Icecast's admin request.
    bool SetTitle(const std::string& mount, const std::string& title);
    void Stop();
    std::string Error() const;

private:
    mutable std::mutex mutex_;
    ChildProcess process_;
    std::map<std::string, std::string> urls_;
    std::string error_;
};

}  // namespace testsupport
