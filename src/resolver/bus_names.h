// The names systemd-resolved answers under on the system bus. The statistics
// reading, the probe and the tests' fake resolver must agree on them, so they
// are written once.
#pragma once

namespace resolver {

inline constexpr const char* kResolvedService = "org.freedesktop.resolve1";
inline constexpr const char* kResolvedObject = "/org/freedesktop/resolve1";
inline constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
// Each link's object is this folder's child, its index encoded as the name.
inline constexpr const char* kResolvedLinkFolder = "/org/freedesktop/resolve1/link";
inline constexpr const char* kResolvedLink = "org.freedesktop.resolve1.Link";

}  // namespace resolver
