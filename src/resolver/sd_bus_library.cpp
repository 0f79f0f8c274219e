#include "resolver/sd_bus_library.h"

#include "utils/shared_library.h"

namespace resolver {
namespace {

utils::Result<const SdBusLibrary*> open() {
  // Never closed: calls may be running on other threads until the end.
  auto handle = utils::OpenLibrary(kSdBusLibraryName);
  if (!handle) return handle.error();
  static SdBusLibrary lib{};
  utils::SymbolResolver resolve(*handle, kSdBusLibraryName);
  resolve(lib.busNew, "sd_bus_new");
  resolve(lib.setAddress, "sd_bus_set_address");
  resolve(lib.setBusClient, "sd_bus_set_bus_client");
  resolve(lib.start, "sd_bus_start");
  resolve(lib.closeUnref, "sd_bus_close_unref");
  resolve(lib.isOpen, "sd_bus_is_open");
  resolve(lib.process, "sd_bus_process");
  resolve(lib.wait, "sd_bus_wait");
  resolve(lib.getFd, "sd_bus_get_fd");
  resolve(lib.getEvents, "sd_bus_get_events");
  resolve(lib.getTimeout, "sd_bus_get_timeout");
  resolve(lib.callMethodAsync, "sd_bus_call_method_async");
  resolve(lib.messageNewMethodCall, "sd_bus_message_new_method_call");
  resolve(lib.messageAppendBasic, "sd_bus_message_append_basic");
  resolve(lib.messageSetAutoStart, "sd_bus_message_set_auto_start");
  resolve(lib.callAsync, "sd_bus_call_async");
  resolve(lib.messageUnref, "sd_bus_message_unref");
  resolve(lib.slotUnref, "sd_bus_slot_unref");
  resolve(lib.messageGetError, "sd_bus_message_get_error");
  resolve(lib.messageEnterContainer, "sd_bus_message_enter_container");
  resolve(lib.messageExitContainer, "sd_bus_message_exit_container");
  resolve(lib.messagePeekType, "sd_bus_message_peek_type");
  resolve(lib.messageSkip, "sd_bus_message_skip");
  resolve(lib.messageReadBasic, "sd_bus_message_read_basic");
  resolve(lib.messageReadArray, "sd_bus_message_read_array");
  resolve(lib.errorGetErrno, "sd_bus_error_get_errno");
  if (!resolve.Outcome()) return resolve.Outcome().error();
  return &lib;
}

}  // namespace

utils::Result<const SdBusLibrary*> LoadSdBus() {
  // Never destroyed: a bus held by a source that outlives this (a static one,
  // torn down at exit) must still find the library to close it.
  static const auto& loaded =
      *new utils::Result<const SdBusLibrary*>(open());  // NOLINT(cppcoreguidelines-owning-memory)
  return loaded;
}

}  // namespace resolver
