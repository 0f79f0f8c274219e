// Basic authentication against bcrypt hashes, and the handler that puts it in
// front of every route.
//
// bcrypt is slow on purpose (tens of milliseconds at the usual cost), so two
// things keep it off the hot path: a credential once verified is remembered
// by a digest of user and password, and a check that must run bcrypt runs on
// threads of its own, never on the server's I/O thread. A user that does not
// exist costs a bcrypt run all the same, against the hash of a configured
// user chosen by the name: its refusal takes the time a wrong password for
// that user takes, whatever the users' costs, so that the time does not tell
// which user names exist.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"
#include "utils/result.h"

namespace web {

// password hashed with the salt and cost of setting (a bcrypt hash or a
// bare setting "$2b$10$<salt>"), in crypt(3)'s written form; nothing when the
// hash cannot be computed. Must be safe to call from several threads.
using PasswordHasher =
    std::function<std::optional<std::string>(const std::string& password, const std::string& setting)>;

// bcrypt through the system's crypt library (crypt_r).
std::optional<std::string> CryptHash(const std::string& password, const std::string& setting);

// User name and password from an Authorization value of the Basic scheme
// ("Basic " and base64 of "user:password"); nothing for any other value.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

class BasicAuth {
 public:
  // How many verified credentials are remembered; the least recently used
  // makes room for a new one.
  static constexpr std::size_t kCacheEntries = 64;

  enum class Verdict {
    Allowed,    // a credential verified before
    Refused,    // no Basic credentials in the value
    NeedsHash,  // only bcrypt can tell
  };

  // Without bcrypt; cheap enough for the I/O thread.
  Verdict Quick(std::string_view authorization) const;
  // The whole check: bcrypt on a cache miss. Safe from several threads.
  bool Check(std::string_view authorization) const;

  // bcrypt runs since creation, whatever their outcome.
  std::uint64_t HashRuns() const;

  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

 private:
  friend utils::Result<std::shared_ptr<const BasicAuth>> NewBasicAuth(const std::map<std::string, std::string>&,
                                                                      PasswordHasher);
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest digest{};
    std::uint64_t used = 0;
  };

  BasicAuth(std::map<std::string, std::string, std::less<>> users, std::string dummy, Digest nameKey,
            PasswordHasher hasher);

  bool remembered(const Digest& digest) const;
  void remember(const Digest& digest) const;
  bool verify(const Credentials& creds) const;
  // The hash an unknown user name is checked against.
  const std::string& standIn(std::string_view user) const;

  const std::map<std::string, std::string, std::less<>> users_;
  // The users' hashes, in the order of users_, for standIn to choose from.
  std::vector<const std::string*> hashes_;
  // A bcrypt setting at the highest configured cost, for when there are no
  // users to stand in (or the choice cannot be made).
  const std::string dummy_;
  // The key of the keyed hash that chooses a name's stand-in, drawn at
  // random when this is made, so the choice cannot be worked out from
  // outside: else a name whose time differs from its predicted stand-in's
  // would show that it exists.
  const Digest nameKey_;
  const PasswordHasher hasher_;

  mutable std::mutex mu_;
  mutable std::vector<Remembered> cache_;
  mutable std::uint64_t clock_ = 0;
  mutable std::atomic<std::uint64_t> runs_{0};
};

// users maps a user name to its bcrypt hash. Refuses a hash that is not
// bcrypt, naming its user. No users: every check is refused.
utils::Result<std::shared_ptr<const BasicAuth>> NewBasicAuth(const std::map<std::string, std::string>& users,
                                                             PasswordHasher hasher = CryptHash);

struct BasicAuthLimits {
  // Threads that run bcrypt. One is enough for credentials that are right
  // (each is hashed once, then remembered); more would only let a stream of
  // wrong passwords take more of the machine from serving.
  int threads = 1;
  // Checks waiting for one of them; past this, a request is answered 503 at
  // once rather than queued behind a second or more of bcrypt.
  std::size_t waiting = 16;
};

// A handler that lets a request through to next only with credentials that
// check out. Missing, malformed or wrong credentials are answered 401 with a
// Basic challenge. A remembered credential is passed on at once, on the
// calling thread; any other is checked on the wrapper's own threads and next
// is called from there. A check whose client left while it waited is dropped.
http::Handler RequireBasicAuth(std::shared_ptr<const BasicAuth> auth, http::Handler next, BasicAuthLimits limits = {});

// The realm of the challenge: WWW-Authenticate: Basic realm="tarvik".
inline constexpr std::string_view kBasicAuthRealm = "tarvik";

}  // namespace web
