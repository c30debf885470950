/*
 * Runs Python server scripts as child processes for the tests, and holds a small HTTP client to
 * look at what servers answer. A start builds the script's argument list, spawns it and blocks
 * until its first output line, "ready" with JSON, from which ports or addresses are read; the URLs
 * mean something only after that. Later commands go down the same channel, one line out and one
 * line back. Each server object keeps its child process, addresses and last error under its own
 * mutex_, held for a whole start or command so that two threads cannot take each other's answer.
 * The certificate maker differs: its script runs to the end and leaves files in a temporary
 * directory that goes with the object.
 */
#include "Servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#ifndef KESTRUNE_SUPPORT_DIR
#error "KESTRUNE_SUPPORT_DIR must name tests/support"
#endif
#ifndef KESTRUNE_PYTHON
#define KESTRUNE_PYTHON "python3"
#endif

namespace testsupport {

namespace {

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a byte above 127 gives where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The integer after "key": in a flat JSON text; -1 when absent.
long JsonInt(const std::string& json, const std::string& key) {
    // The opening quote is part of the search, so "port" does not match inside "tls_port". The
    // first match in the text wins, at whatever depth.
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    // Skips the key, its two quotes and the colon: for "port" that is 4 + 3 = 7 characters.
    at += key.size() + 3;
    while (at < json.size() && json[at] == ' ') ++at;
    char* end = nullptr;
    long v = std::strtol(json.c_str() + at, &end, 10);
    // strtol leaves end where it began when no digits follow, so a value that is not a number also
    // gives -1.
    return end == json.c_str() + at ? -1 : v;
}

// One stream the harness can serve: the key used in commands, the path in URLs, the tone's
// frequency and the bit rate in kbit/s.
struct Mount {
    const char* key;
    const char* path;
    int hz;
    int kbps;
};
constexpr Mount kMounts[] = {
    {"mp3", "/tone.mp3", 440, 128},
    {"aac", "/tone.aac", 550, 128},
    {"ogg", "/tone.ogg", 660, 128},
    {"opus", "/tone.opus", 770, 96},
};

// Accepts "mp3" as well as "/tone.mp3", matched exactly and with case. The result points into the
// constant table, so it stays valid for the whole run; null means no such mount and callers must
// check for it.
const Mount* FindMount(const std::string& keyOrPath) {
    for (const Mount& m : kMounts)
        if (keyOrPath == m.key || keyOrPath == m.path) return &m;
    return nullptr;
}

// Waits for the script's first line: "ready <json>" or "error <message>".
bool AwaitReady(ChildProcess& process, std::chrono::milliseconds timeout, std::string& info,
                std::string& error) {
    // Fills info only on success and error only on failure. It leaves the process as it is, so the
    // caller stops it after a false.
    std::string line;
    if (!process.ReadLine(line, timeout)) {
        error = process.Running() ? "no ready line in time" : "the server script ended before it was ready";
        return false;
    }
    if (line.rfind("ready ", 0) != 0) {
        // The line is kept whole, with its "error " prefix if it has one, so unexpected output
        // from the script shows up in the message too.
        error = line;
        return false;
    }
    info = line.substr(6);
    return true;
}

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the caller can bind the port; nothing reserves it
// from then on. 0 means failure.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string SupportFile(const std::string& name) { return std::string(KESTRUNE_SUPPORT_DIR) + "/" + name; }

std::string PythonInterpreter() { return KESTRUNE_PYTHON; }

// --- HttpGet ------------------------------------------------------------------------

std::string HttpReply::Header(const std::string& name) const {
    // Names are compared without case, as HTTP has it. The first of several equal headers wins,
    // and "" stands for absent as well as empty; HasHeader tells the two apart.
    const std::string want = Lower(name);
    for (const auto& [k, v] : headers)
        if (Lower(k) == want) return v;
    return "";
}

bool HttpReply::HasHeader(const std::string& name) const {
    const std::string want = Lower(name);
    for (const auto& h : headers)
        if (Lower(h.first) == want) return true;
    return false;
}

// Reads until the peer closes, the body reaches maxBody or the time is up, so it also returns from
// a stream that never ends. Failures are told by the reply's fields: connected is set once the
// whole request is sent, complete once the whole header block has arrived. A body cut short still
// counts as complete.
HttpReply HttpGet(const std::string& url, size_t maxBody, std::chrono::milliseconds timeout,
                  const std::vector<std::string>& extraHeaders) {
    HttpReply reply;
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return reply;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = hostPort;
    int port = 80;
    if (size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
        host = hostPort.substr(0, colon);
        port = std::atoi(hostPort.c_str() + colon + 1);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return reply;   // numeric hosts only

    // One deadline covers connecting, sending and receiving together; each poll gets only what is
    // left of it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because a negative timeout would make poll wait for ever.
        return static_cast<int>(std::max<long>(0, ms.count()));
    };
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return reply;
    // The socket is non-blocking, so connect normally returns at once with EINPROGRESS. Becoming
    // writable only means the attempt is over; SO_ERROR says whether it succeeded.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // errno is tested first, while it still holds connect's result; poll may overwrite it.
        if (errno != EINPROGRESS || poll(&p, 1, left()) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return reply;
        }
    }
    // HTTP/1.0 keeps the reply simple: the end of the body is the end of the connection, with no
    // chunked coding to undo.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\nUser-Agent: kestrune-tests\r\n";
    // Each extra header is a whole "Name: value" line without its line end, which is added here.
    for (const std::string& h : extraHeaders) request += h + "\r\n";
    request += "\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&p, 1, left()) == 1) continue;
        close(fd);
        return reply;
    }
    reply.connected = true;

    std::string data;
    size_t headerEnd = std::string::npos;
    for (;;) {
        // Checked before the next poll, so a maxBody of 0 stops as soon as the headers are whole.
        if (headerEnd != std::string::npos && data.size() - headerEnd >= maxBody) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char chunk[16384];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            // Searches all the data gathered so far, not just the new chunk, since the blank line
            // may be split between two reads.
            size_t e = data.find("\r\n\r\n");
            if (e != std::string::npos) headerEnd = e + 4;
        }
    }
    close(fd);
    if (headerEnd == std::string::npos) return reply;
    reply.complete = true;
    // Drops the four bytes of the blank line, so the last header line has no line end of its own
    // and is found by reaching the end of head.
    std::string head = data.substr(0, headerEnd - 4);
    // The last chunk may have run past the limit; substr cuts the body to maxBody.
    reply.body = data.substr(headerEnd, maxBody);
    size_t lineEnd = head.find("\r\n");
    reply.statusLine = head.substr(0, lineEnd);
    // The number after the first space is the status, whatever the protocol word: "HTTP/1.0 200
    // OK" and "ICY 200 OK" both give 200.
    if (size_t sp = reply.statusLine.find(' '); sp != std::string::npos)
        reply.status = std::atoi(reply.statusLine.c_str() + sp + 1);
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        // lineEnd moves on before any continue, so a line without a colon is skipped and the loop
        // still advances.
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading blanks are removed; a value of nothing but blanks becomes "".
        size_t first = value.find_first_not_of(" \t");
        reply.headers.emplace_back(line.substr(0, colon), first == std::string::npos ? "" : value.substr(first));
    }
    return reply;
}

// --- IcecastServer ------------------------------------------------------------------------

IcecastServer::~IcecastServer() { Stop(); }

std::string IcecastServer::MountPath(const std::string& key) {
    const Mount* m = FindMount(key);
    return m ? m->path : "";
}

int IcecastServer::ToneHz(const std::string& key) {
    const Mount* m = FindMount(key);
    return m ? m->hz : 0;
}

int IcecastServer::Bitrate(const std::string& key) {
    const Mount* m = FindMount(key);
    return m ? m->kbps : 0;
}

// Checks the options before spawning, so a bad one fails without a process. On success info_ holds
// the harness's JSON and the ports come from it.
bool IcecastServer::Start(const IcecastOptions& options) {
    std::lock_guard lock(mutex_);
    if (process_.Running()) {
        error_ = "already running";
        return false;
    }
    options_ = options;
    std::string mounts;
    for (const std::string& m : options.mounts) {
        const Mount* found = FindMount(m);
        if (!found) {
            error_ = "unknown mount " + m;
            return false;
        }
        // The key is passed on even if the option gave a path: "/tone.mp3" and "aac" become
        // "mp3,aac".
        mounts += (mounts.empty() ? "" : ",") + std::string(found->key);
    }
    for (const std::string* text : {&options.stationName, &options.genre, &options.title}) {
        if (text->find_first_of("\r\n") != std::string::npos) {
            error_ = "line breaks are not allowed in the station texts";
            return false;
        }
    }
    // The timeout goes to the script in whole seconds, rounded down but at least 1: 2500 ms gives
    // 2 and 400 ms gives 1.
    ChildProcess::Options spawn;
    spawn.argv = {KESTRUNE_PYTHON, SupportFile("icecast_harness.py"), "--control-stdin",
                  "--mounts", mounts, "--station-name", options.stationName, "--genre", options.genre,
                  "--title", options.title, "--ready-timeout",
                  std::to_string(std::max<long>(1, options.readyTimeout.count() / 1000))};
    if (options.warmup.count() > 0) {
        spawn.argv.push_back("--warmup");
        const long ms = static_cast<long>(options.warmup.count());   // no locale-dependent decimal point
        // Adding 1000 and dropping the first digit pads the milliseconds to three places: 50
        // becomes "1050", then "050", so the argument is "0.050"; 1250 ms gives "1.250".
        std::string millis = std::to_string(1000 + ms % 1000).substr(1);
        spawn.argv.push_back(std::to_string(ms / 1000) + "." + millis);
    }
    if (!options.tlsCertificate.empty()) {
        spawn.argv.push_back("--tls-cert");
        spawn.argv.push_back(options.tlsCertificate);
    }
    // 0 is a value to pass on; a negative size means the option is left out.
    if (options.burstSize >= 0) {
        spawn.argv.push_back("--burst-size");
        spawn.argv.push_back(std::to_string(options.burstSize));
    }
    spawn.control = true;
    if (!process_.Spawn(spawn)) {
        error_ = process_.Error();
        return false;
    }
    // Waits longer than the limit given to the script, so that the script can give up first and
    // its own error line is still read here.
    if (!AwaitReady(process_, options.readyTimeout + options.warmup + std::chrono::seconds(5), info_, error_)) {
        process_.Stop();
        return false;
    }
    port_ = static_cast<int>(JsonInt(info_, "port"));
    // tls_port is looked up only when a certificate was given; otherwise 0 stands for no TLS.
    tlsPort_ = options.tlsCertificate.empty() ? 0 : static_cast<int>(JsonInt(info_, "tls_port"));
    error_.clear();
    return port_ > 0 && (options.tlsCertificate.empty() || tlsPort_ > 0);
}

std::string IcecastServer::TlsUrl(const std::string& mount) const {
    // Text that starts with "/" is used as it stands, known mount or not; anything else is taken
    // as a key, and an unknown key adds no path.
    std::string path = mount.empty() || mount[0] == '/' ? mount : MountPath(mount);
    std::lock_guard lock(mutex_);
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

int IcecastServer::Port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string IcecastServer::Url(const std::string& mount) const {
    std::string path = mount.empty() || mount[0] == '/' ? mount : MountPath(mount);
    // Port() takes mutex_ itself, so this method must not hold it.
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

// Sends one line and reads one answer line. "ok" may be followed by data, which goes to *data when
// asked for; another answer, or none within the timeout, gives false and sets error_. Success does
// not clear an older error_.
bool IcecastServer::Command(const std::string& line, std::string* data, std::chrono::milliseconds timeout) {
    // mutex_ held by the caller.
    if (line.find_first_of("\r\n") != std::string::npos) {
        // A line break would split the text into two commands, and the second answer would be read
        // as the reply to a later command.
        error_ = "line breaks are not allowed in a command";
        return false;
    }
    if (!process_.WriteLine(line)) {
        error_ = "the harness is not running";
        return false;
    }
    std::string reply;
    if (!process_.ReadLine(reply, timeout)) {
        error_ = "no answer from the harness to: " + line;
        return false;
    }
    if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
        // "ok" alone gives "", and "ok abc" gives "abc".
        if (data) *data = reply.size() > 3 ? reply.substr(3) : "";
        return true;
    }
    error_ = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
    return false;
}

// Defines a method that sends "word key" for a mount given by key or path. The word must be a
// string literal, as it is joined to the space by literal concatenation.
#define ICE_MOUNT_COMMAND(Method, word)                              \
    bool IcecastServer::Method(const std::string& mount) {           \
        std::lock_guard lock(mutex_);                                \
        const Mount* m = FindMount(mount);                           \
        if (!m) {                                                    \
            error_ = "unknown mount " + mount;                       \
            return false;                                            \
        }                                                            \
        return Command(std::string(word " ") + m->key);              \
    }
ICE_MOUNT_COMMAND(KillSource, "kill-source")
ICE_MOUNT_COMMAND(RestartSource, "restart-source")
ICE_MOUNT_COMMAND(PauseSource, "pause-source")
ICE_MOUNT_COMMAND(ResumeSource, "resume-source")
#undef ICE_MOUNT_COMMAND

bool IcecastServer::SetTitle(const std::string& mount, const std::string& title) {
    std::lock_guard lock(mutex_);
    const Mount* m = FindMount(mount);
    if (!m) {
        error_ = "unknown mount " + mount;
        return false;
    }
    // The title goes last because it may hold spaces; Command refuses one with a line break.
    return Command(std::string("title ") + m->key + " " + title);
}

// Only sends the command: process_ and port_ stay as they are, so RestartServer can reach the same
// harness afterwards.
bool IcecastServer::KillServer() {
    std::lock_guard lock(mutex_);
    return Command("kill-server");
}

bool IcecastServer::RestartServer() {
    std::lock_guard lock(mutex_);
    return Command("restart-server");
}

std::string IcecastServer::StatusJson() {
    std::lock_guard lock(mutex_);
    std::string data;
    // "" means the command failed, with the reason in error_.
    return Command("status", &data) ? data : "";
}

std::string IcecastServer::Info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

void IcecastServer::Stop() {
    // Waits for a command in progress on another thread, which can hold the lock until its
    // timeout.
    std::lock_guard lock(mutex_);
    process_.Stop();
    port_ = 0;
}

std::string IcecastServer::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// --- TestAuthority -----------------------------------------------------------------------

TestAuthority::~TestAuthority() {
    // An empty dir_ means no directory was made, so there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool TestAuthority::Make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-ca-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer. dir_ is set only after
    // it succeeds, so the destructor removes only a directory made here.
    if (!mkdtemp(pattern.data())) {
        error_ = "mkdtemp failed";
        return false;
    }
    dir_ = pattern;
    ChildProcess make;
    ChildProcess::Options spawn;
    spawn.argv = {KESTRUNE_PYTHON, SupportFile("tls_authority.py"), dir_};
    // Both outputs go to files in the new directory; the log is read back for the error message if
    // the script fails.
    spawn.stdoutPath = dir_ + "/made.json";
    spawn.stderrPath = dir_ + "/made.log";
    if (!make.Spawn(spawn)) {
        error_ = make.Error();
        return false;
    }
    const std::optional<int> status = make.Wait(std::chrono::seconds(60));
    // An empty optional is unequal to 0, so a script with no exit status after 60 s counts as
    // failed, like one that ended with another code.
    if (status != 0) {
        std::ifstream log(dir_ + "/made.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        error_ = "tls_authority.py failed: " + text;
        return false;
    }
    return true;
}

// These paths are only put together from dir_, without a look at the disk. They are of use after
// Make() has returned true and until this object is destroyed.
std::string TestAuthority::CaFile() const { return dir_ + "/ca.pem"; }
std::string TestAuthority::Good() const { return dir_ + "/good.pem"; }
std::string TestAuthority::WrongName() const { return dir_ + "/wrong-name.pem"; }
std::string TestAuthority::Expired() const { return dir_ + "/expired.pem"; }
std::string TestAuthority::UnknownAuthority() const { return dir_ + "/unknown-ca.pem"; }

// --- StreamServer ------------------------------------------------------------------------

StreamServer::~StreamServer() { Stop(); }

bool StreamServer::Start(std::chrono::milliseconds readyTimeout) { return Launch("", "127.0.0.1", readyTimeout); }

bool StreamServer::StartTls(const std::string& pemFile, std::chrono::milliseconds readyTimeout) {
    return Launch(pemFile, "127.0.0.1", readyTimeout);
}

bool StreamServer::StartOn(const std::string& host, std::chrono::milliseconds readyTimeout) {
    return Launch("", host, readyTimeout);
}

// The common start behind Start, StartTls and StartOn. An empty pemFile means plain HTTP; host is
// both the address handed to the script and the one Url() shows.
bool StreamServer::Launch(const std::string& pemFile, const std::string& host,
                          std::chrono::milliseconds readyTimeout) {
    std::lock_guard lock(mutex_);
    if (process_.Running()) {
        error_ = "already running";
        return false;
    }
    ChildProcess::Options spawn;
    spawn.argv = {KESTRUNE_PYTHON, SupportFile("stream_server.py"), "--control-stdin"};
    if (!pemFile.empty()) {
        spawn.argv.push_back("--tls");
        spawn.argv.push_back(pemFile);
    }
    // Kept for Url(), which picks the scheme from tls_.
    tls_ = !pemFile.empty();
    host_ = host;
    spawn.argv.push_back("--host");
    spawn.argv.push_back(host);
    spawn.control = true;
    if (!process_.Spawn(spawn)) {
        error_ = process_.Error();
        return false;
    }
    std::string info;
    if (!AwaitReady(process_, readyTimeout, info, error_)) {
        process_.Stop();
        return false;
    }
    port_ = static_cast<int>(JsonInt(info, "port"));
    error_.clear();
    return port_ > 0;
}

int StreamServer::Port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string StreamServer::Url(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
}

// Fetches the list from the running server over HTTP, not through the control channel. Up to 64
// MiB is read, and "" covers each failure as well as an empty list. mutex_ is not held during the
// fetch, since Url() takes it.
std::string StreamServer::Requests() const {
    if (tls_ || host_ != "127.0.0.1") return "";  // HttpGet speaks plain HTTP to 127.0.0.1 only
    HttpReply r = HttpGet(Url("/requests"), 64 * 1024 * 1024);
    return r.status == 200 ? r.body : "";
}

void StreamServer::Stop() {
    std::lock_guard lock(mutex_);
    process_.Stop();
    port_ = 0;
}

std::string StreamServer::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

StationServers::~StationServers() { Stop(); }

// Starts one script that runs several servers and announces them all in a single line. Unlike the
// other starts, it collects a map from name to address instead of a port.
bool StationServers::Start(const std::string& kind, std::chrono::milliseconds readyTimeout) {
    std::lock_guard lock(mutex_);
    ChildProcess::Options o;
    o.argv = {KESTRUNE_PYTHON, SupportFile("station_servers.py"), "--kind", kind, "--control-stdin",
              "--ready-timeout", std::to_string(std::max<long>(1, static_cast<long>(readyTimeout.count() / 1000)))};
    o.control = true;
    if (!process_.Spawn(o)) {
        error_ = process_.Error();
        return false;
    }
    std::string line;
    // The 20 s on top let the script reach its own time limit and report the error itself.
    if (!process_.ReadLine(line, readyTimeout + std::chrono::seconds(20))) {
        error_ = "no answer from station_servers.py --kind " + kind;
        return false;
    }
    if (line.rfind("ready ", 0) != 0) {
        error_ = line.rfind("error ", 0) == 0 ? line.substr(6) : line;
        return false;
    }
    // {"urls": {"name": "http://...", ...}, ...}: the addresses hold no quotes or braces.
    const size_t from = line.find("\"urls\"");
    // Takes the text from "urls" up to the first closing brace, so pairs later in the line are not
    // picked up. Without a brace, substr runs to the end of the line.
    const std::string inner = from == std::string::npos ? "" : line.substr(from, line.find('}', from) - from);
    static const std::regex pair("\"([a-z0-9]+)\": \"(http://[^\"]+)\"");
    for (std::sregex_iterator it(inner.begin(), inner.end(), pair), end; it != end; ++it) urls_[(*it)[1]] = (*it)[2];
    if (urls_.empty()) {
        error_ = "no addresses in: " + line;
        return false;
    }
    return true;
}

std::string StationServers::Url(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = urls_.find(name);
    // An unknown name gives "", as does every name before a start or after Stop().
    return it == urls_.end() ? "" : it->second;
}

bool StationServers::SetTitle(const std::string& mount, const std::string& title) {
    std::lock_guard lock(mutex_);
    // The title is sent as part of one line, so a line break in it would end the command early.
    if (title.find_first_of("\r\n") != std::string::npos) {
        error_ = "line breaks are not allowed in a title";
        return false;
    }
    std::string reply;
    // The mount is passed on unchecked, so it is the script that accepts or refuses it; an answer
    // other than "ok" becomes the error text.
    if (!process_.WriteLine("title " + mount + " " + title) || !process_.ReadLine(reply, std::chrono::seconds(10))) {
        error_ = "no answer to the title";
        return false;
    }
    if (reply != "ok") error_ = reply;
    return reply == "ok";
}

void StationServers::Stop() {
    std::lock_guard lock(mutex_);
    process_.Stop();
    // The addresses belong to the process just stopped; dropping them keeps Url() from handing out
    // dead ones, and keeps a later start from mixing them with its own.
    urls_.clear();
}

std::string StationServers::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace testsupport
