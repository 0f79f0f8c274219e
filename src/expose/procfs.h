// Small helpers for reading the process file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expose {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadProcFile(const char* path);
std::vector<std::string_view> SplitLines(std::string_view text);
// Runs of characters between spaces and tabs.
std::vector<std::string_view> SplitFields(std::string_view text);
// A decimal unsigned integer filling the whole text.
std::optional<double> ParseUint(std::string_view text);

}  // namespace expose
