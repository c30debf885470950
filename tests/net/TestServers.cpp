#include "TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace nettest {
namespace {

constexpr auto Patience = std::chrono::seconds(30);

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The request is complete once its headers ended and Content-Length bytes followed.
bool RequestComplete(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    auto cl = bytes.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::strtoul(bytes.c_str() + cl + 16, nullptr, 10);
    return bytes.size() >= end + 4 + length;
}

bool CanConnect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = Loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------

ScriptedServer::ScriptedServer(ReplyScript script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = Loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ScriptedServer::~ScriptedServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

std::string ScriptedServer::Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::optional<std::string> ScriptedServer::Request(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, Patience, [&] { return requests_.size() > n && requests_[n].has_value(); });
    if (requests_.size() > n) return requests_[n];
    return std::nullopt;
}

bool ScriptedServer::ClosedByClient(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Patience, [&] { return closedByClient_.size() > n && closedByClient_[n]; });
}

std::size_t ScriptedServer::Connections() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void ScriptedServer::Serve(std::stop_token stop) {
    std::vector<std::jthread> handlers;
    while (!stop.stop_requested()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.emplace_back();
            closedByClient_.push_back(false);
        }
        changed_.notify_all();
        // Each connection on its own thread, so a held one does not stop the next.
        handlers.emplace_back([this, fd, index, stop] { Handle(stop, fd, index); });
    }
    // handlers join here; they watch the same stop token.
}

void ScriptedServer::Handle(std::stop_token stop, int fd, std::size_t index) {
    std::string request;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + Patience;
    bool clientClosed = false;
    while (!RequestComplete(request) && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            clientClosed = true;
            break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_[index] = request;
        if (clientClosed) closedByClient_[index] = true;
    }
    changed_.notify_all();

    if (!clientClosed) {
        for (const std::string& piece : script_.pieces)
            if (!SendAll(fd, piece)) break;
        while (script_.hold && !stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                closedByClient_[index] = true;
                break;
            }
        }
        changed_.notify_all();
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------

std::uint16_t UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

PhpServer::PhpServer(const std::filesystem::path& docRoot, const std::filesystem::path& settingsFile) {
    // Everything the child needs is built before fork: it only calls
    // async-signal-safe functions until exec.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KESTRUNE_CHECKIN_SETTINGS=", 26) != 0) env.emplace_back(*e);
    env.push_back("KESTRUNE_CHECKIN_SETTINGS=" + settingsFile.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* php = ::access("/usr/bin/php", X_OK) == 0 ? "/usr/bin/php" : "/usr/local/bin/php";
    std::string root = docRoot.string();

    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        port_ = UnusedPort();
        std::string listen = "127.0.0.1:" + std::to_string(port_);
        char* argv[] = {const_cast<char*>("php"), const_cast<char*>("-S"), listen.data(),
                        const_cast<char*>("-t"), root.data(), nullptr};
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(php, argv, envp.data());
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + Patience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;  // it could not listen there (port taken meanwhile): try another
                break;
            }
            if (CanConnect(port_)) {
                pid_ = pid;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid > 0 && pid_ <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ <= 0) throw std::runtime_error("php -S did not start (is php-cli installed?)");
}

PhpServer::~PhpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// ---------------------------------------------------------------------------

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-net-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SysRecorder::SysRecorder() {
    sys::Handlers handlers;
    handlers.messageBox = [this](const sys::MessageBoxRequest& request) { boxes.push_back(request); };
    handlers.exitProcess = [](int code) { throw ExitCalled{code}; };
    sys::SetHandlers(std::move(handlers));
}

SysRecorder::~SysRecorder() { sys::SetHandlers({}); }

std::string ZlibCompress(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

}  // namespace nettest
