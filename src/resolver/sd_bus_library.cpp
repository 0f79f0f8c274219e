#include "resolver/sd_bus_library.h"

#include <utility>

namespace resolver {
namespace {

void resolveSdBus(utils::SymbolResolver& resolve, SdBusLibrary& calls) {
  resolve(calls.busNew, "sd_bus_new");
  resolve(calls.setAddress, "sd_bus_set_address");
  resolve(calls.setBusClient, "sd_bus_set_bus_client");
  resolve(calls.start, "sd_bus_start");
  resolve(calls.closeUnref, "sd_bus_close_unref");
  resolve(calls.isOpen, "sd_bus_is_open");
  resolve(calls.process, "sd_bus_process");
  resolve(calls.wait, "sd_bus_wait");
  resolve(calls.getFd, "sd_bus_get_fd");
  resolve(calls.getEvents, "sd_bus_get_events");
  resolve(calls.getTimeout, "sd_bus_get_timeout");
  resolve(calls.callMethodAsync, "sd_bus_call_method_async");
  resolve(calls.messageNewMethodCall, "sd_bus_message_new_method_call");
  resolve(calls.messageAppendBasic, "sd_bus_message_append_basic");
  resolve(calls.messageSetAutoStart, "sd_bus_message_set_auto_start");
  resolve(calls.callAsync, "sd_bus_call_async");
  resolve(calls.messageUnref, "sd_bus_message_unref");
  resolve(calls.slotUnref, "sd_bus_slot_unref");
  resolve(calls.messageGetError, "sd_bus_message_get_error");
  resolve(calls.messageEnterContainer, "sd_bus_message_enter_container");
  resolve(calls.messageExitContainer, "sd_bus_message_exit_container");
  resolve(calls.messagePeekType, "sd_bus_message_peek_type");
  resolve(calls.messageSkip, "sd_bus_message_skip");
  resolve(calls.messageReadBasic, "sd_bus_message_read_basic");
  resolve(calls.messageReadArray, "sd_bus_message_read_array");
  resolve(calls.errorGetErrno, "sd_bus_error_get_errno");
}

}  // namespace

SdBusLoader::SdBusLoader(std::string library) : LibraryLoader(std::move(library), resolveSdBus) {}

SdBusLoader& ProcessSdBus() {
  static SdBusLoader& loader = *new SdBusLoader();  // NOLINT(cppcoreguidelines-owning-memory)
  return loader;
}

utils::Result<const SdBusLibrary*> LoadSdBus() { return ProcessSdBus().Load(); }

}  // namespace resolver
