// SPDX-License-Identifier: MIT
// Throughput of the TCP-over-HTTP tunnel on loopback: a proxy client of the
// tunnel kind carries bytes through its local relay and a tunnel server to an
// echo server and back. Besides bytes per second it reports how many HTTP
// requests the relay made per megabyte carried (both directions counted).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyClient.h"
#include "proxy/TcpHttpProxy.h"
#include "support/EchoServer.h"
#include "support/TunnelServer.h"

namespace {

struct TunnelSetup {
    vel::test::EchoServer echo;
    vel::test::TunnelServer server;
    vel::ProxyClient client;
    vel::TcpSocket socket;

    TunnelSetup() {
        client.tunnelServerUrl = server.url().c_str();
        client.tunnelRetryDelay = 5;
        client.connect(socket, "127.0.0.1", echo.port(), "", 0, vel::ProxyClient::HttpTunnel);
    }
};

bool echoThrough(vel::TcpSocket& socket, const std::string& data, std::vector<char>& back) {
    std::thread writer([&] { vel::sendAll(socket.handle(), data.data(), static_cast<int>(data.size())); });
    size_t got = 0;
    bool ok = true;
    try {
        while (got < data.size()) {
            int n =
                vel::receive(socket.handle(), back.data() + got, static_cast<int>(data.size() - got), 30000);
            if (n == 0) {
                ok = false;
                break;
            }
            got += static_cast<size_t>(n);
        }
    } catch (vel::Exception&) {
        ok = false;
    }
    writer.join();
    return ok;
}

void BM_TunnelEcho(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::unique_ptr<TunnelSetup> setup;
    try {
        setup = std::make_unique<TunnelSetup>();
    } catch (vel::Exception&) {
        state.SkipWithError("tunnel could not be opened");
        return;
    }
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 131 + 7);
    std::vector<char> back(size);

    size_t requestsBefore = setup->server.requestCount();
    for (auto _ : state) {
        if (!echoThrough(setup->socket, data, back)) {
            state.SkipWithError("tunnel closed early");
            return;
        }
        benchmark::DoNotOptimize(back.data());
    }
    double requests = static_cast<double>(setup->server.requestCount() - requestsBefore);
    double megabytes =
        2.0 * static_cast<double>(size) * static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(2 * size) * state.iterations());
    state.counters["http_requests_per_MB"] = benchmark::Counter(megabytes > 0 ? requests / megabytes : 0);
}

BENCHMARK(BM_TunnelEcho)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
