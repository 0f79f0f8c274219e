// The series of the resolver's query stream, made from the subscription's
// counts at each scrape (resolver/query_results.h): the scrape reads them and
// never waits for the stream.
#pragma once

#include <memory>

#include "expose/model.h"
#include "resolver/query_results.h"

namespace families {

// resolved_queries_total{state}, resolved_query_rcode_failures_total{rcode},
// resolved_query_questions_total{type}, resolved_query_dnssec_failures_total{result}
// (counters, every value of each list from the first scrape),
// resolved_query_monitor_up (gauge), resolved_query_monitor_reconnects_total and
// resolved_query_monitor_dropped_messages_total (counters).
std::shared_ptr<const expose::Collector> NewQueryFamilies(std::shared_ptr<const resolver::QueryCounts> counts);

}  // namespace families
