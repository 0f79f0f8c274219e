// Running the program (played by this test binary, see play_program.cpp)
// and shells from tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace clitest {

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command line and collects its standard output.
inline Run runShell(const std::string& command, bool joinStderr = true) {
  Run r;
  FILE* p = ::popen((command + (joinStderr ? " 2>&1" : "")).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool haveTool(const std::string& name) { return runShell("command -v " + name + " >/dev/null").status == 0; }

// A private directory holding a link named tarvik to this test binary; env_
// prefixes a command line so that "tarvik" runs the played program.
class ProgramDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cli-program-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), dir_ / "tarvik");
    env_ = "CLI_TEST_PLAY_PROGRAM=1 PATH='" + dir_.string() + "':\"$PATH\" ";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteScript(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::string env_;
};

}  // namespace clitest
