// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <sys/types.h>

namespace vel::bench {

// A loopback fake gateway (tests/support) with one WANIPConnection:1 service, served by a child
// process, so that its work and memory never count as the client's.
class GatewayProcess {
public:
    // Serves `mappings` port mappings: external ports 10000 upwards, TCP, to 192.168.1.2.
    explicit GatewayProcess(int mappings);
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    const std::string& location() const { return location_; }
    // The control URL of the WANIPConnection:1 service.
    const std::string& controlURL() const { return controlURL_; }

private:
    pid_t child_ = -1;
    int pipe_ = -1;
    std::string location_;
    std::string controlURL_;
};

} // namespace vel::bench
