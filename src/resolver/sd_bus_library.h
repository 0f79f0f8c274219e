// The bus client library is opened at run time, on the first read through the
// D-Bus source. The default statistics source never needs it, and linking it
// would map it and the five libraries it pulls in (about 0.7 MiB resident)
// into every process.
#pragma once

#include <systemd/sd-bus.h>

#include "utils/result.h"

namespace resolver {

// The calls the D-Bus source and the lookup probe make, resolved from the
// library.
struct SdBusLibrary {
  decltype(&::sd_bus_new) busNew;
  decltype(&::sd_bus_set_address) setAddress;
  decltype(&::sd_bus_set_bus_client) setBusClient;
  decltype(&::sd_bus_start) start;
  decltype(&::sd_bus_close_unref) closeUnref;
  decltype(&::sd_bus_is_open) isOpen;
  decltype(&::sd_bus_process) process;
  decltype(&::sd_bus_wait) wait;
  decltype(&::sd_bus_get_fd) getFd;
  decltype(&::sd_bus_get_events) getEvents;
  decltype(&::sd_bus_get_timeout) getTimeout;
  decltype(&::sd_bus_call_method_async) callMethodAsync;
  decltype(&::sd_bus_message_new_method_call) messageNewMethodCall;
  decltype(&::sd_bus_message_append_basic) messageAppendBasic;
  decltype(&::sd_bus_message_set_auto_start) messageSetAutoStart;
  decltype(&::sd_bus_call_async) callAsync;
  decltype(&::sd_bus_message_unref) messageUnref;
  decltype(&::sd_bus_slot_unref) slotUnref;
  decltype(&::sd_bus_message_get_error) messageGetError;
  decltype(&::sd_bus_message_enter_container) messageEnterContainer;
  decltype(&::sd_bus_message_exit_container) messageExitContainer;
  decltype(&::sd_bus_message_peek_type) messagePeekType;
  decltype(&::sd_bus_message_skip) messageSkip;
  decltype(&::sd_bus_message_read_basic) messageReadBasic;
  decltype(&::sd_bus_message_read_array) messageReadArray;
  decltype(&::sd_bus_error_get_errno) errorGetErrno;
};

// The library's name as the dynamic loader looks it up.
inline constexpr const char* kSdBusLibraryName = "libsystemd.so.0";

// Opens the library and resolves every call, once per process; later calls
// return the same outcome. The library stays loaded for the life of the
// process. The error names the library or the missing symbol.
utils::Result<const SdBusLibrary*> LoadSdBus();

}  // namespace resolver
