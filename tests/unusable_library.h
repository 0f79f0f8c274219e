// The libraries a run-time loader must refuse, each with the words of its
// error: one that is not there, an empty file under the library's name, and
// a library that lacks the first call of the table.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvik_test {

struct UnusableLibrary {
  std::string library;
  std::string error;  // how the error starts
  std::string why;    // and what it says after
};

// dir: a scratch folder for the empty file; soname: the library's own name;
// firstCall: the first symbol of its table.
inline std::vector<UnusableLibrary> UnusableLibraries(const std::filesystem::path& dir, const std::string& soname,
                                                      const std::string& firstCall) {
  const std::string empty = (dir / soname).string();
  std::ofstream(empty).flush();
  const std::string absent = (dir / "absent.so.1").string();
  return {
      {absent, "cannot load " + absent + ": ", "cannot open shared object file"},
      {empty, "cannot load " + empty + ": ", "file too short"},
      // A library, but not the one asked for.
      {"libz.so.1", "cannot load libz.so.1: " + firstCall + " not found", ""},
  };
}

}  // namespace tarvik_test
