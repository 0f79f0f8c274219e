// A scratch directory for one test, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_config {

// Owns one directory on disk. Creation can fail without an exception, so callers check Ok() before
// they use a path.
class TempDir {
 public:
  // mkdtemp replaces the X characters in the buffer it is given, so pattern holds the real name
  // afterwards. On failure path_ stays empty.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // The temporary stream closes at the end of its statement, so the content is written out before
  // the path is returned.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Fifo(const std::string& name) const {
    std::string p = Path(name);
    ::mkfifo(p.c_str(), 0600);
    return p;
  }
  std::string Dir(const std::string& name) const {
    std::string p = Path(name);
    ::mkdir(p.c_str(), 0700);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace testing_config
