#include "NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ChildProcess.h"

namespace basstest {

NetworkNamespace::~NetworkNamespace() {
    Leave();
    if (!name_.empty()) Ip("netns del " + name_);   // the veth pair goes with it
    if (!hostLink_.empty()) Ip("link del " + hostLink_);  // in case the namespace was not made
    if (home_ >= 0) close(home_);
    if (subnetLock_ >= 0) close(subnetLock_);
}

std::string NetworkNamespace::IpOutput(const std::string& args) {
    std::string out;
    if (FILE* p = popen(("/usr/sbin/ip " + args + " 2>/dev/null").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Tests of several builds make namespaces at once. A subnet is ours while we hold
// its lock file and no link of the machine has an address in it: two links with
// one subnet would send the server's replies down the other test's link.
bool NetworkNamespace::TakeSubnet() {
    const int first = static_cast<int>(getpid() % 250);
    for (int i = 0; i < 250; ++i) {
        const int n = (first + i) % 250 + 1;
        const std::string lock = "/tmp/kestrune-netns-10.213." + std::to_string(n) + ".lock";
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const std::string subnet = "10.213." + std::to_string(n) + ".0/30";
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && IpOutput("-o addr show to " + subnet).empty()) {
            subnetLock_ = fd;
            hostAddress_ = "10.213." + std::to_string(n) + ".1";
            nsAddress_ = "10.213." + std::to_string(n) + ".2";
            return true;
        }
        close(fd);
    }
    error_ = "no free subnet in 10.213.0.0/16";
    return false;
}

// A link just set up drops what is sent on it until the kernel has seen its
// carrier (its link watch runs up to a second later, more on a busy machine):
// wait for both ends to say so.
bool NetworkNamespace::WaitLinkUp() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::ifstream host("/sys/class/net/" + hostLink_ + "/operstate");
        std::string state;
        host >> state;
        if (state == "up" && IpOutput("-n " + name_ + " -o link show dev " + nsLink_).find("state UP") != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > until) {
            error_ = "the link did not come up within 20 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool NetworkNamespace::Ip(const std::string& args) {
    testsupport::ChildProcess ip;
    testsupport::ChildProcess::Options o;
    o.argv = {"/usr/sbin/ip"};
    for (size_t at = 0; at < args.size();) {
        const size_t blank = args.find(' ', at);
        o.argv.push_back(args.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        at = blank == std::string::npos ? args.size() : blank + 1;
    }
    o.stderrPath = "/dev/null";
    if (!ip.Spawn(o)) {
        error_ = "cannot run ip: " + ip.Error();
        return false;
    }
    const auto status = ip.Wait(std::chrono::seconds(20));
    if (status != 0) {
        error_ = "ip " + args + " failed";
        return false;
    }
    return true;
}

bool NetworkNamespace::Make() {
    if (geteuid() != 0) {
        error_ = "a network namespace needs root";
        return false;
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || !TakeSubnet()) return false;
    name_ = "ksb-" + std::to_string(getpid());
    hostLink_ = "ksbh" + std::to_string(getpid() % 100000);
    nsLink_ = "ksbn" + std::to_string(getpid() % 100000);
    return Ip("netns add " + name_) && Ip("link add " + hostLink_ + " type veth peer name " + nsLink_) &&
           Ip("link set " + nsLink_ + " netns " + name_) && Ip("addr add " + hostAddress_ + "/30 dev " + hostLink_) &&
           Ip("link set " + hostLink_ + " up") && Ip("-n " + name_ + " addr add " + nsAddress_ + "/30 dev " + nsLink_) &&
           Ip("-n " + name_ + " link set lo up") && Ip("-n " + name_ + " link set " + nsLink_ + " up") && WaitLinkUp();
}

bool NetworkNamespace::Enter() {
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        error_ = "cannot enter " + name_;
        return false;
    }
    close(fd);
    inside_ = true;
    return true;
}

bool NetworkNamespace::Leave() {
    if (!inside_) return true;
    if (setns(home_, CLONE_NEWNET) != 0) return false;
    inside_ = false;
    return true;
}

bool NetworkNamespace::LinkDown() { return Ip("-n " + name_ + " link set " + nsLink_ + " down"); }
bool NetworkNamespace::LinkUp() { return Ip("-n " + name_ + " link set " + nsLink_ + " up") && WaitLinkUp(); }
bool NetworkNamespace::CarrierDown() { return OnHost("link set " + hostLink_ + " down"); }
bool NetworkNamespace::CarrierUp() { return OnHost("link set " + hostLink_ + " up") && WaitLinkUp(); }

// ip run in our own namespace, where the host's end is, also from a thread inside.
bool NetworkNamespace::OnHost(const std::string& args) {
    const bool wasInside = inside_;
    if (wasInside && !Leave()) {
        error_ = "cannot leave " + name_;
        return false;
    }
    const bool ok = Ip(args);
    return (!wasInside || Enter()) && ok;
}

}  // namespace basstest
