// The service's own fixed texts: its log lines and what it writes to
// standard output. Fixed texts, misspellings and double space included:
// operators' log searches and tests match them as they are. A format's own
// line end ("\n") is part of it and leaves an empty line in the log file.
#pragma once

namespace service {

// Start and set-up.
inline constexpr const char* kVersionFormat = "{} version: {}\n";
inline constexpr const char* kSetUpErrorFormat = "SetUp error: {}";
inline constexpr const char* kLogSizeFailedFormat = "Parsing log size failed: {}";
inline constexpr const char* kSetupPromLine = "setup prom";
inline constexpr const char* kRouteFailedFormat = "Failed to route metrics path: {}";
inline constexpr const char* kRateLimiterFailedFormat = "ratelimit middleware init error: {}";
inline constexpr const char* kListeningFormat = "Listening and serving {} on [{}://{}]\n";  // standard output
inline constexpr const char* kRunningOnFormat = "Server is running on {}";
inline constexpr const char* kUnpackFailedFormat = "Failed to unpack config: {}";
inline constexpr const char* kOverrideLine = "Using command-line parameters to override configuration parameters";
inline constexpr const char* kOpenFileLimitFormat = "Open file limit: {} (soft limit at start {}, hard limit {})";

// Serving.
inline constexpr const char* kSetUpDoneFormat = "{} sucessfully setup. SetUp running.";
inline constexpr const char* kRunningFormat = "Runing  {}";
inline constexpr const char* kListenFailedFormat = "ListenAndServe Error: {}\n";
inline constexpr const char* kRunErrorFormat = "Run error: {}";
inline constexpr const char* kScrapesRefusedBody = "Too many scrapes in progress";
inline constexpr const char* kScrapesRefusedFormat =
    "Too many scrapes in progress: {} running and {} waiting, answered 503 ({} refused since start)";
inline constexpr const char* kScrapeDroppedFormat =
    "Scrape dropped: its client left while it waited for a worker ({} dropped since start)";

// The stop.
inline constexpr const char* kSignalFormat = "service received signal: {}";
inline constexpr const char* kStoppingLine = "Stopping Server";
inline constexpr const char* kShuttingDownLine = "Shutting down server...";  // standard output too, no line end
inline constexpr const char* kStoppedLine = "Server gracefully stopped";
inline constexpr const char* kStopTimedOutLine = "Server shutdown timed out";
inline constexpr const char* kStopFailedFormat = "Server Shutdown Error: {}";
inline constexpr const char* kExitLine = "Exit exporter server completed";

}  // namespace service
