// The open-file limit, raised at start-up.
#pragma once

namespace service {

// Raises the soft open-file limit to the hard one and logs the limit in force
// at debug level (a failure at warn). Called after the log is set up and
// before serving starts: the HTTP server sizes its connection cap from the
// limit when it starts listening.
void RaiseDescriptorLimit();

}  // namespace service
