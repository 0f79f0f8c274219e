// The libraries opened at run time: every call resolves into the library it
// belongs to and nowhere else, calls give the libraries' own results, and a
// call made before any load loads them, or ends the process saying which
// library is missing. This test binary links none of the three libraries,
// as the program does not.
#include "crypto_libs/crypto_libs.h"

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto_libs/calls.h"
#include "missing_program.h"
#include "scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Call {
  crypto_libs::Library library;
  const char* name;
};
#define TARVIK_CRYPTO_ENTRY(lib, ret, name, params, args) Call{crypto_libs::lib, #name},
constexpr Call kCalls[] = {TARVIK_CRYPTO_CALLS(TARVIK_CRYPTO_ENTRY)};
#undef TARVIK_CRYPTO_ENTRY

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

// The SHA-256 of text through the forwarded calls, in hex.
std::string sha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr) != 1) return "failed";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// coreutils' SHA-256 of text, in hex.
std::string sha256sum(const std::string& text) {
  char path[] = "/tmp/crypto-libs-text-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "no temporary file";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::string out = written ? shell(std::string("sha256sum < ") + path + " | cut -d' ' -f1") : "not written";
  ::unlink(path);
  return out;
}

constexpr const char* kDigestText = "tarvik's libraries, opened when asked for";

// With CRYPTO_LIBS_TEST_PLAY set, this binary plays a program that has not
// loaded the libraries, before any test or other code of its own runs:
// "call" makes a forwarded call first thing, "load" asks Load() for its
// outcome.
[[maybe_unused]] const bool kPlaying = [] {
  const char* play = std::getenv("CRYPTO_LIBS_TEST_PLAY");
  if (play == nullptr) return false;
  std::printf("mapped before: %d\n", mapped("libcrypto.so.3") ? 1 : 0);
  if (std::string(play) == "call") {
    std::printf("digest: %s\n", sha256(kDigestText).c_str());
  } else {
    auto st = crypto_libs::Load();
    std::printf("load: %s\n", st ? "ok" : st.error().Text().c_str());
  }
  std::printf("mapped after: %d\n", mapped("libcrypto.so.3") ? 1 : 0);
  std::fflush(nullptr);
  std::_Exit(0);
}();

struct Played {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
};

// This binary as the played program, with LD_LIBRARY_PATH set to libraryPath
// when that is not empty; standard output and error together.
Played play(const std::string& mode, const std::string& libraryPath = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("CRYPTO_LIBS_TEST_PLAY=" + mode);
  if (!libraryPath.empty()) env.push_back("LD_LIBRARY_PATH=" + libraryPath);
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};

  Played r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  ::close(fds[0]);
  return r;
}

TEST(CryptoLibs, EveryCallResolvesInItsOwnLibraryAndIsNotVisibleToOthers) {
  ASSERT_TRUE(crypto_libs::Load()) << crypto_libs::Load().error().Text();
  Dl_info self{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&mapped), &self), 0);
  for (const Call& c : kCalls) {
    const char* file = crypto_libs::kLibraryNames[c.library];
    // Loaded by Load(); this only takes another reference.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << file << " is not loaded";
    void* own = ::dlsym(handle, c.name);
    ASSERT_NE(own, nullptr) << c.name << " is not in " << file;
    Dl_info where{};
    ASSERT_NE(::dladdr(own, &where), 0) << c.name;
    // dlsym on a handle also searches what the library needs: the list must
    // name the library that defines the call, for its messages to be true.
    EXPECT_THAT(fs::path(where.dli_fname).filename().string(), StartsWith(file)) << c.name;
    // Neither the library (loaded locally) nor the forwarding function
    // (hidden) is what a global lookup finds; a sanitizer's interceptor may be.
    void* global = ::dlsym(RTLD_DEFAULT, c.name);
    EXPECT_NE(global, own) << c.name << " is visible to every library";
    Dl_info globalWhere{};
    if (global != nullptr && ::dladdr(global, &globalWhere) != 0) {
      EXPECT_NE(globalWhere.dli_fbase, self.dli_fbase) << c.name << " is exported by the program";
    }
    ::dlclose(handle);
  }
}

TEST(CryptoLibs, ForwardedDigestIsTheLibrarysSha256) {
  if (!tarvik_test::HaveProgram("sha256sum")) TARVIK_SKIP_MISSING("sha256sum is missing (package coreutils)");
  ASSERT_TRUE(crypto_libs::Load());
  for (const std::string text : {"", "abc", kDigestText}) {
    EXPECT_EQ(sha256(text), sha256sum(text)) << "\"" << text << "\"";
  }
}

TEST(CryptoLibs, ForwardedBcryptAgreesWithTheSystemsCrypt) {
  // perl's crypt is the C library's crypt(3), which is libxcrypt's.
  if (!tarvik_test::HaveProgram("perl")) TARVIK_SKIP_MISSING("perl is missing (package perl-base)");
  ASSERT_TRUE(crypto_libs::Load());
  const std::string password = "correct horse";
  auto perlCrypt = [](const std::string& pw, const std::string& setting) {
    return shell("perl -e 'print crypt($ARGV[0], $ARGV[1])' '" + pw + "' '" + setting + "'");
  };
  crypt_data data{};

  // A hash the system made, checked through the forwarded call.
  const std::string made = perlCrypt(password, "$2b$04$abcdefghijklmnopqrstuu");
  ASSERT_THAT(made, StartsWith("$2b$04$"));
  const char* checked = crypt_r(password.c_str(), made.c_str(), &data);
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(std::string(checked), made);
  checked = crypt_r("wrong horse", made.c_str(), &data);
  ASSERT_NE(checked, nullptr);
  EXPECT_NE(std::string(checked), made);

  // A setting and hash made through the forwarded calls, checked by the system.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  const char* ours = crypt_r(password.c_str(), setting, &data);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(perlCrypt(password, ours), std::string(ours));
}

TEST(CryptoLibs, FirstCallBeforeAnyLoadLoadsTheLibraries) {
  if (!tarvik_test::HaveProgram("sha256sum")) TARVIK_SKIP_MISSING("sha256sum is missing (package coreutils)");
  const Played p = play("call");
  ASSERT_EQ(p.exitCode, 0) << p.out;
  EXPECT_THAT(p.out, HasSubstr("mapped before: 0\n")) << "the libraries were mapped before any call";
  EXPECT_THAT(p.out, HasSubstr("digest: " + sha256sum(kDigestText) + "\n"));
  EXPECT_THAT(p.out, HasSubstr("mapped after: 1\n"));
}

TEST(CryptoLibs, MissingLibraryIsNamedByLoadAndEndsAFirstCall) {
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  struct Case {
    const char* library;
    const char* mode;
    const char* want;  // for a broken file, the loader's reason follows
    int signal;        // 0: ends normally
    bool replace;      // by another library, not a broken file
  };
  const Case cases[] = {
      {"libcrypto.so.3", "load", "load: cannot load libcrypto.so.3: ", 0, false},
      {"libssl.so.3", "load", "load: cannot load libssl.so.3: ", 0, false},
      {"libcrypt.so.1", "load", "load: cannot load libcrypt.so.1: ", 0, false},
      {"libcrypt.so.1", "load", "load: cannot load libcrypt.so.1: crypt_gensalt_rn not found", 0, true},
      // The digest's first call is its argument, EVP_sha256().
      {"libcrypto.so.3", "call", "cannot call EVP_sha256: cannot load libcrypto.so.3: ", SIGABRT, false},
      {"libcrypt.so.1", "call", "cannot call EVP_sha256: cannot load libcrypt.so.1: crypt_gensalt_rn not found",
       SIGABRT, true},
  };
  for (const Case& c : cases) {
    // Found through LD_LIBRARY_PATH before the system's copy.
    const tarvik_test::ScratchDir dir("crypto-libs");
    ASSERT_FALSE(dir.Path().empty());
    const fs::path copy = dir.Path() / c.library;
    if (c.replace) {
      fs::create_symlink(libc.dli_fname, copy);  // a library, but not the one with the calls
    } else {
      std::ofstream(copy).flush();  // a file the loader reads and refuses
    }
    const Played p = play(c.mode, dir.Path().string());
    const std::string what = std::string(c.library) + (c.replace ? " replaced, " : " broken, ") + c.mode;
    EXPECT_EQ(p.signal, c.signal) << what << "\n" << p.out;
    if (c.signal == 0) {
      EXPECT_EQ(p.exitCode, 0) << what << "\n" << p.out;
    }
    // A file the loader refuses is named with the loader's own reason, not
    // with a call looked up after passing over it.
    const std::string want = std::string(c.want) + (c.replace ? "" : copy.string() + ": file too short");
    EXPECT_THAT(p.out, HasSubstr(want)) << what;
    EXPECT_THAT(p.out, ::testing::Not(HasSubstr("digest:"))) << what << ": a call ran without its library";
  }
}

}  // namespace
