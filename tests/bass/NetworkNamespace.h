// A network namespace a test makes for itself, joined to ours by a veth pair:
// the test's main thread moves into it (and every thread it starts from then on,
// the audio library's included), a server stays outside on the host's end of
// the link, and the test takes the link down and up. Needs root (CI runs as
// root) and Debian's iproute2. Everything is removed by the destructor.
#pragma once

#include <string>

namespace basstest {

class NetworkNamespace {
public:
    NetworkNamespace() = default;
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Makes the namespace and the link (both ends up). False with Error() set.
    bool Make();
    std::string Error() const { return error_; }
    // The address of the host's end, where a server outside listens.
    std::string HostAddress() const { return hostAddress_; }
    // The calling thread moves into the namespace, or back into ours.
    bool Enter();
    bool Leave();
    // The namespace's end of the link (run from inside or outside). LinkUp, like
    // Make, returns once both ends carry traffic.
    bool LinkDown();
    bool LinkUp();
    // The host's end of the link, the far end seen from inside: the namespace's end
    // stays up but loses its carrier, as when a cable is pulled or the peer goes.
    // CarrierUp returns once both ends carry traffic.
    bool CarrierDown();
    bool CarrierUp();

private:
    bool Ip(const std::string& args);
    bool OnHost(const std::string& args);
    std::string IpOutput(const std::string& args);
    bool TakeSubnet();
    [[nodiscard]] bool WaitLinkUp();

    std::string name_;
    std::string hostLink_, nsLink_;
    std::string hostAddress_, nsAddress_;
    int home_ = -1;     // our own namespace, to come back to
    int subnetLock_ = -1;
    bool inside_ = false;
    std::string error_;
};

}  // namespace basstest
