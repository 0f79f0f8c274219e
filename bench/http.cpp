// Requests per second on the 404 path over keep-alive connections from an
// in-process client, and the resident memory of the idle server. Client and
// server share the machine's cores, so the figure is a floor.
//
// Usage: bench_http [connections=16] [seconds=5] [idle=1000]
//        bench_http --serve <address> <seconds>   (serve only, for an outside load generator)
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Scans for the line that starts with the VmRSS label and parses from the character after its
// colon; strtol skips the padding and stops at the unit, and -1 means no such line was found.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One keep-alive connection asking for an unrouted path until told to stop.
long long Hammer(unsigned short port, const std::atomic<bool>& stop) {
  // Each client owns its io_context and socket and makes blocking calls, so the threads share
  // nothing here but the stop flag, and the context is never run.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return -1;
  // 11 stands for HTTP/1.1, where a connection persists by default, so the same request can go out
  // again and again without a Connection header.
  http::Request req{bhttp::verb::get, "/nothing-here", 11};
  req.set(http::Field::host, "localhost");
  // Kept outside the loop because a read may take in bytes past the end of one response, and those
  // belong to the next.
  boost::beast::flat_buffer buffer;
  long long done = 0;
  // The flag guards no other data, so relaxed order is enough. It is checked between requests
  // only, so an exchange under way is finished and counted.
  while (!stop.load(std::memory_order_relaxed)) {
    bhttp::write(socket, req, ec);
    if (ec) return -1;
    http::Response res;
    bhttp::read(socket, buffer, res, ec);
    // Any other status counts as a failure, and -1 then replaces whatever had been counted on this
    // connection.
    if (ec || res.result() != http::Status::not_found) return -1;
    ++done;
  }
  return done;
}

}  // namespace

// Listens first, so the port is known when it is printed, then serves on a second thread while
// this one times the run.
int ServeOnly(const std::string& address, int seconds) {
  auto router = std::make_shared<http::Router>();
  http::Server server(address, http::RouterHandler(router));
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  std::printf("serving the 404 path on port %u for %d s; resident memory %ld KiB\n", server.Port(), seconds,
              ResidentKiB());
  // Output to a pipe is held back in full blocks; without the flush, a script waiting for the port
  // would see it only after the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("resident memory at the end: %ld KiB\n", ResidentKiB());
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(1));
  (void)serving.get();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--serve") return ServeOnly(argv[2], std::atoi(argv[3]));
  const int connections = argc > 1 ? std::atoi(argv[1]) : 16;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idleCount = argc > 3 ? std::atoi(argv[3]) : 1000;

  // Taken before the router and server exist, so that the later difference includes both.
  const long baseKiB = ResidentKiB();
  auto router = std::make_shared<http::Router>();
  // Hammer asks for a different path, so this route is never served here; it gives the router
  // something to hold while lookups miss.
  auto st = router->Handle("/metrics", [](const http::Request& req, http::Reply reply) {
    http::Response res{http::Status::ok, req.version()};
    res.body() = "ok\n";
    reply(std::move(res));
  });
  // Port 0 lets the system pick a free port, so the clients must ask server.Port(), and only after
  // Listen.
  http::Server server("127.0.0.1:0", http::RouterHandler(router));
  if (st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idleKiB = ResidentKiB();
  std::printf("resident memory: %ld KiB before the server, %ld KiB with it listening idle (+%ld KiB)\n", baseKiB,
              idleKiB, idleKiB - baseKiB);

  {
    // The context is declared before the sockets so that it outlives them. Leaving this block
    // closes the idle connections before the timed run starts.
    asio::io_context ioc;
    std::vector<tcp::socket> idle;
    idle.reserve(idleCount);
    for (int i = 0; i < idleCount; ++i) {
      boost::system::error_code ec;
      idle.emplace_back(ioc);
      idle.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.Port()), ec);
      // The first failure, such as running out of descriptors, ends the loop; the failed socket is
      // dropped so that idle.size() counts real connections only.
      if (ec) {
        idle.pop_back();
        break;
      }
    }
    // A connect can complete in the kernel before the server accepts it, so the server gets time
    // to catch up before memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long withIdle = ResidentKiB();
    std::printf("resident memory with %zu idle connections: %ld KiB (+%ld KiB, client sockets included)\n", idle.size(),
                withIdle, withIdle - idleKiB);
  }

  std::atomic<bool> stop{false};
  std::vector<std::future<long long>> clients;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    // The lambda holds references to the server and the flag; both are declared before the futures
    // and so outlive them.
    clients.push_back(std::async(std::launch::async, [&] { return Hammer(server.Port(), stop); }));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  long long total = 0;
  bool failed = false;
  // Each get waits for its client to finish. Results of 1000, -1 and 800 give a total of 1800 with
  // failed set, which also makes the exit status 1.
  for (auto& c : clients) {
    long long n = c.get();
    if (n < 0) failed = true;
    total += n < 0 ? 0 : n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("404 path: %lld requests over %d keep-alive connections in %.2f s: %.0f requests/s%s\n", total,
              connections, elapsed, total / elapsed, failed ? " (some connections failed)" : "");

  (void)server.Shutdown(Clock::now() + std::chrono::seconds(1));
  (void)serving.get();
  return failed ? 1 : 0;
}
