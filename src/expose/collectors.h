// Standard collectors of the process's own figures. Both describe their
// descriptors, so a registry checks them in full at registration.
#pragma once

#include <memory>

#include "expose/model.h"

namespace expose {

// process_* families read from /proc/self at each scrape: CPU time, open and
// maximum file descriptors, virtual and resident memory, the address-space
// limit, the start time, and the bytes received and sent over the network
// namespace the process lives in. A figure that cannot be read is left out of
// that scrape without a message.
std::shared_ptr<const Collector> NewProcessCollector();

// runtime_* families about the C++ runtime the exporter runs on: build
// information, the number of threads and the allocator's heap figures.
std::shared_ptr<const Collector> NewRuntimeCollector();

}  // namespace expose
