// A scratch folder for one configuration test, with ways to fill it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace testing_config {

// Keeps one scratch folder and fills it by name: Write, Fifo and Dir each make an entry and return
// its full path, without reporting a failure.
class TempDir {
 public:
  // With an empty folder path, Path("a") would give "/a", at the file system's root.
  bool Ok() const { return !dir_.Path().empty(); }
  std::string Path(const std::string& name) const { return dir_.Path().string() + "/" + name; }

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
  tarvik_test::ScratchDir dir_{"tarvik-config"};
};

}  // namespace testing_config
