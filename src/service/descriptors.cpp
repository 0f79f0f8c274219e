/*
 * Hands the raise to utils and logs its result; a failure is only a warning, so the caller carries
 * on with start-up.
 */
#include "service/descriptors.h"

#include "logger/logger.h"
#include "utils/fd.h"

namespace service {

void RaiseDescriptorLimit() {
  auto limit = utils::RaiseDescriptorLimit();
  if (!limit) {
    logger::Warnf("Failed to raise the open file limit: {}", limit.error().Text());
    return;
  }
  logger::Debugf("Open file limit: {} (soft limit at start {}, hard limit {})", limit->soft, limit->softBefore,
                 limit->hard);
}

}  // namespace service
