/*
 * Leaves the raising to the utils call and turns its outcome into a single log line.
 */
#include "service/descriptors.h"

#include "logger/logger.h"
#include "service/texts.h"
#include "utils/fd.h"

namespace service {

void RaiseDescriptorLimit() {
  auto limit = utils::RaiseDescriptorLimit();
  // The caller gets no status, so a failure shows only in this warning.
  if (!limit) {
    logger::Warnf("Failed to raise the open file limit: {}", limit.error().Text());
    return;
  }
  logger::Debugf(kOpenFileLimitFormat, limit->soft, limit->softBefore, limit->hard);
}

}  // namespace service
