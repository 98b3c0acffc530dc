// SPDX-License-Identifier: MIT
#include "cli/ServiceManager.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

namespace vel::cli {

// Asks once whether a watchdog is expected for this process; if so, pingEvery_ becomes half of its
// interval so the loop has slack. For example, a 30,000,000 µs interval gives 15,000,000 µs
// between pings; with no watchdog it stays zero.
ServiceManager::ServiceManager() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        pingEvery_ = std::chrono::microseconds(usec / 2);
}

void ServiceManager::ready(const std::string& status) {
    // Recording the text here means a following status() call with the same text sends nothing.
    lastStatus_ = status;
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceManager::status(const std::string& status) {
    // Unchanged text is dropped, so the loop may call this every turn without repeating the same
    // STATUS= line.
    if (status == lastStatus_)
        return;
    lastStatus_ = status;
    sd_notify(0, ("STATUS=" + status).c_str());
}

void ServiceManager::stopping() {
    sd_notify(0, "STOPPING=1");
}

void ServiceManager::ping() {
    // Sends only when the constructor found a watchdog, so calling this from the loop is harmless
    // without one.
    if (pingEvery_.count() > 0)
        sd_notify(0, "WATCHDOG=1");
}

bool ServiceManager::toJournal(std::FILE* stream) {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env || !stream)
        return false;
    unsigned long long device = 0, inode = 0;
    // JOURNAL_STREAM holds "device:inode". The stream goes to the journal only when both numbers
    // parse and match what fstat reports for the stream's descriptor.
    if (std::sscanf(env, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    if (::fstat(fileno(stream), &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace vel::cli
