/*
 * Defines the transaction gauges as table rows; the shared statsFamily code turns them into
 * samples on each Collect.
 */
#include "metrics/metrics.h"

namespace metrics {
namespace {

// The rows are independent: if "Total Transactions" is absent from the statistics, its message is
// logged and the current count is still sent.
constexpr statRow kTransactionRows[] = {
    {"Current Transactions", "current", "get Current Transactions failed"},
    {"Total Transactions", "total", "get Total Transactions failed"},
};

}  // namespace

Transactions::Transactions(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source)
    : statsFamily(std::move(base), std::move(source), kTransactionRows) {}

std::shared_ptr<Transactions> NewTransactions(std::string name, std::string help, std::vector<std::string> labels,
                                              std::shared_ptr<const systemd::StatsSource> source) {
  return std::make_shared<Transactions>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                        std::move(source));
}

}  // namespace metrics
