/*
 * Answers scrapes of the metrics registry on a bounded pool of workers. ServeHTTP turns the
 * request's timeout header into an absolute deadline and submits the request; gather later runs on
 * a worker, renders the registry through expose::Serve and sends the reply. When the pool refuses
 * a request, its callback answers 503 through refused, and gather does not run. Gathers share the
 * registry and the compressor cache.
 */
#include "service/metrics_route.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "expose/handler.h"
#include "logger/logger.h"
#include "service/texts.h"

namespace service {
namespace {

http::Response refused(const http::Request& req) {
  return http::PlainError(req, http::Status::service_unavailable, kScrapesRefusedBody);
}

}  // namespace

MetricsRoute::MetricsRoute(std::shared_ptr<const expose::Registry> promReg,
                           std::chrono::nanoseconds defaultScrapeTimeout)
    : promReg_(std::move(promReg)),
      defaultScrapeTimeout_(defaultScrapeTimeout),
      workers_(web::BoundedPool::Options{
          .threads = kScrapeWorkers,
          .waiting = kScrapeQueue,
          .name = "Metrics",
          .refuse = [](const http::Request& req, http::Reply reply) { reply(refused(req)); },
          .onRefused =
              [](std::uint64_t count) { logger::Warnf(kScrapesRefusedFormat, kScrapeWorkers, kScrapeQueue, count); },
          .onDropped = [](std::uint64_t count) { logger::Warnf(kScrapeDroppedFormat, count); },
      }) {}

void MetricsRoute::ServeHTTP(const http::Request& req, http::Reply reply) {
  const auto arrival = std::chrono::steady_clock::now();
  std::optional<std::string_view> timeoutHeader;
  if (auto field = req.find(kScrapeTimeoutHeader); field != req.end()) timeoutHeader = field->value();
  // Fixed before queueing, so waiting uses up the budget: a header of "10" gives 9.5 s, and a
  // scrape that waits 3 s for a worker has 6.5 s left.
  const auto deadline = arrival + ScrapeBudget(timeoutHeader, defaultScrapeTimeout_);
  workers_.Submit(req, std::move(reply), [this, deadline](const http::Request& scraped, http::Reply answer) {
    gather(scraped, std::move(answer), deadline);
  });
}

void MetricsRoute::gather(const http::Request& req, http::Reply reply, std::chrono::steady_clock::time_point deadline) {
  std::string_view accept;
  std::vector<std::string_view> encodings;
  // A flag rather than accept.empty(), so that a first Accept field with an empty value still wins
  // over later ones. Accept-Encoding fields are all kept, in order.
  bool seenAccept = false;
  for (const auto& field : req) {
    if (field.name() == http::Field::accept && !seenAccept) {
      accept = field.value();
      seenAccept = true;
    } else if (field.name() == http::Field::accept_encoding) {
      encodings.push_back(field.value());
    }
  }
  expose::Response out = expose::Serve(*promReg_, accept, encodings, &compressors_, expose::NewCompressor, deadline);
  http::Response res;
  res.result(static_cast<http::Status>(out.status));
  for (auto& [name, value] : out.headers) res.set(name, value);
  res.body() = std::move(out.body);
  reply(std::move(res));
}

}  // namespace service
