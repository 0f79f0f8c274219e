// The metrics path: each scrape gathered off the I/O thread under its own
// deadline, a bounded number at a time.
#pragma once

#include <chrono>
#include <memory>

#include "expose/compress.h"
#include "expose/registry.h"
#include "http/types.h"
#include "service/scrape_deadline.h"
#include "web/bounded_pool.h"

namespace service {

class MetricsRoute {
 public:
  // Enough for overlapping scrapes to run side by side; more would only add
  // idle stacks.
  static constexpr int kScrapeWorkers = 4;
  // Scrapes that may wait for a worker; beyond them a scrape gets 503 at
  // once. Two turns of the workers: enough for the bursts of a few scrapers
  // and a person with curl arriving together, while a scrape that waits
  // behind more than that, when the workers are held by stuck runs, would
  // spend its whole deadline in the queue and answer too late to count.
  static constexpr int kScrapeQueue = 8;

  // promReg: what a scrape gathers. defaultScrapeTimeout: what a scrape
  // without the timeout header may take. Starts the workers.
  MetricsRoute(std::shared_ptr<const expose::Registry> promReg,
               std::chrono::nanoseconds defaultScrapeTimeout = kDefaultScrapeTimeout);

  // The scrape's deadline runs from its arrival, waiting for a worker
  // included (ScrapeBudget). The gather runs on a worker, or the answer is
  // 503 at once when the workers and the places to wait are all taken; a
  // scrape that waited and whose client left meanwhile runs nothing.
  void ServeHTTP(const http::Request& req, http::Reply reply);

 private:
  void gather(const http::Request& req, http::Reply reply, std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<const expose::Registry> promReg_;
  const std::chrono::nanoseconds defaultScrapeTimeout_;
  // Compression state kept between answers; before the workers, which use it.
  expose::CompressorCache compressors_;
  // Gathering blocks on the statistics tool, so it runs here and never on
  // the I/O threads. Last: its threads go before what they use.
  web::BoundedPool workers_;
};

}  // namespace service
