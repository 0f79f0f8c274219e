/*
 * Reads a whole file into a string and cuts text into lines, fields and numbers. The splitters
 * return views into the text they are given, so the string from ReadProcFile must stay alive while
 * they are in use.
 */
#include "expose/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "utils/fd.h"

namespace expose {
std::optional<std::string> ReadProcFile(const char* path) {
  const utils::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Files under /proc report a size of 0; read until the end instead.
  std::string text;
  char buf[4096];
  auto end = utils::ReadBlocks(fd.Get(), buf, [&](std::string_view block) {
    text.append(block);
    return true;
  });
  if (!end) return std::nullopt;
  return text;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // A newline ends a line, so "a\nb\n" gives two lines with no empty one after them, while an
    // empty line in between is kept.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Blanks at the end of the text leave an empty run, which is not a field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<double> ParseUint(std::string_view text) {
  uint64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  // Integers above 2^53 may be rounded by this conversion.
  return static_cast<double>(value);
}

}  // namespace expose
