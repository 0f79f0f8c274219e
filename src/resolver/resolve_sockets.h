// Where systemd-resolved's varlink sockets are, and their names. The probe
// and the Monitor reading must agree on them, as the bus names are written
// once in bus_names.h.
#pragma once

#include <string>

namespace resolver {

// The folder the resolver makes its sockets in on every host.
inline constexpr const char* kResolveDir = "/run/systemd/resolve";
// Lookups, the way nss-resolve asks: open to every user.
inline constexpr const char* kResolveSocket = "io.systemd.Resolve";
// Statistics, server state and the query stream: root's, or polkit-checked.
inline constexpr const char* kMonitorSocket = "io.systemd.Resolve.Monitor";

// The socket folder: TARVIK_RESOLVE_DIR when it is set and not empty (for
// tests, whose resolvers make their sockets elsewhere, as
// DBUS_SYSTEM_BUS_ADDRESS names their bus), else kResolveDir. Read on every
// call.
std::string ResolveDir();

}  // namespace resolver
