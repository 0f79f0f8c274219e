/*
 * Puts a Basic password check in front of an http::Handler. The handler from RequireBasicAuth
 * first asks Quick, which parses the header value and looks its digest up in a small cache; only a
 * miss goes to a bounded pool of threads, where Check runs the hasher and remembers a success. A
 * BasicAuth comes from NewBasicAuth and its users do not change afterwards; the cache and its
 * clock are shared by the threads under mu_. The helpers at the top decode the header and wipe
 * buffers that held a password.
 */
#include "web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "logger/logger.h"
#include "utils/bcrypt_form.h"
#include "utils/fd.h"
#include "utils/text.h"
#include "web/bounded_pool.h"

namespace web {
namespace {

// The cost of the stand-in hash when there are no users to match.
constexpr int kDefaultCost = 10;

// Fixed texts: operators' log searches and tests match them as they are.
constexpr const char* kChecksRefusedFormat =
    "Too many authentication checks waiting: answered 503 ({} refused since start)";

// Standard base64 with padding, as the Basic scheme writes it; anything else
// (whitespace inside, a missing pad, a stray character) is refused.
std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pads = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // A pad may stand only in the last two places of the last group. "QQ==" gives 16, 16, 0, 0,
      // so bits is 0x410000, and two pads leave one byte, 0x41.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after a pad
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Passwords do not outlive the check in this process's free memory.
class Wipe {
 public:
  // Keeps a reference, so it must be declared after the string it wipes: locals are destroyed in
  // reverse order, and the string still has to exist when the wipe runs.
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

// The cache's key: the credential itself is never kept.
std::optional<std::array<unsigned char, 32>> digestOf(const Credentials& creds) {
  std::string key;
  Wipe wipe(key);
  // Room for everything at once: a string that grew while appending would free its old buffer with
  // part of the password in it, where wipe does not reach.
  key.reserve(creds.user.size() + 1 + creds.password.size());
  key.append(creds.user).push_back('\0');  // user names hold no NUL: the split is unambiguous
  key.append(creds.password);
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

http::Response unauthorized(const http::Request& req) {
  http::Response res = http::PlainError(req, http::Status::unauthorized, "Unauthorized");
  res.set(http::Field::www_authenticate, "Basic realm=\"" + std::string(kBasicAuthRealm) + "\"");
  return res;
}

http::Response busy(const http::Request& req) {
  return http::PlainError(req, http::Status::service_unavailable, "Too many authentication checks in progress");
}

}  // namespace

std::optional<std::string> CryptHash(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it first time
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  std::optional<std::string> result;
  // Failures are NULL or a text starting with '*', never a valid hash.
  if (out != nullptr && out[0] != '*') result = std::string(out);
  // crypt_r's result lies inside data and its work area may hold traces of the password, so the
  // wipe comes after the copy into result.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "basic";
  // Longer than the scheme name, so rest has at least one character and front() below is valid.
  if (value.size() <= kScheme.size() || utils::ToLowerAscii(value.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  std::string_view rest = value.substr(kScheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  auto decoded = decodeBase64(rest);
  if (!decoded) return std::nullopt;
  // Wipes only the decoded text; the Credentials returned are a copy that the caller has to wipe,
  // as Quick and Check do for the password.
  Wipe wipe(*decoded);
  // The first colon splits: "a:b:c" is user a with password b:c.
  const auto colon = decoded->find(':');
  // A NUL could not reach crypt(3) intact: the password would be cut there.
  if (colon == std::string::npos || decoded->find('\0') != std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

utils::Result<std::shared_ptr<const BasicAuth>> NewBasicAuth(const std::map<std::string, std::string>& users,
                                                             PasswordHasher hasher) {
  int cost = 0;
  for (const auto& [user, hash] : users) {
    auto c = utils::BcryptCost(hash);
    if (!c) return utils::Error("basic auth: the hash of user " + utils::Quote(user) + " is not a bcrypt hash");
    cost = std::max(cost, *c);
  }
  if (cost == 0) cost = kDefaultCost;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library takes them from the system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    // Saved at once, before building the message can change errno.
    const int err = errno;
    return utils::Error("basic auth: cannot make a bcrypt salt: " + utils::ErrnoText(err), err);
  }
  BasicAuth::Digest nameKey{};
  if (RAND_bytes(nameKey.data(), static_cast<int>(nameKey.size())) != 1) {
    return utils::Error("basic auth: cannot draw a random key: the crypto library's random generator failed");
  }
  std::map<std::string, std::string, std::less<>> own(users.begin(), users.end());
  return std::shared_ptr<const BasicAuth>(new BasicAuth(std::move(own), setting, nameKey, std::move(hasher)));
}

BasicAuth::BasicAuth(std::map<std::string, std::string, std::less<>> users, std::string dummy, Digest nameKey,
                     PasswordHasher hasher)
    : users_(std::move(users)), dummy_(std::move(dummy)), nameKey_(nameKey), hasher_(std::move(hasher)) {
  hashes_.reserve(users_.size());
  // The pointers lead into the map's own nodes, which stay put because users_ is const and a
  // BasicAuth cannot be copied. The loop must use users_, as the argument has been moved from.
  for (const auto& [user, hash] : users_) hashes_.push_back(&hash);
  cache_.reserve(kCacheEntries);
}

const std::string& BasicAuth::standIn(std::string_view user) const {
  if (hashes_.empty()) return dummy_;
  Digest mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), nameKey_.data(), static_cast<int>(nameKey_.size()),
           reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac.data(), &size) == nullptr ||
      size != mac.size()) {
    return dummy_;
  }
  std::uint64_t pick = 0;
  std::memcpy(&pick, mac.data(), sizeof pick);
  return *hashes_[pick % hashes_.size()];
}

bool BasicAuth::remembered(const Digest& digest) const {
  // Even a lookup writes, to entry.used and clock_, so it needs the lock as much as remember does.
  std::lock_guard lock(mu_);
  for (auto& entry : cache_) {
    if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0) {
      entry.used = ++clock_;
      return true;
    }
  }
  return false;
}

void BasicAuth::remember(const Digest& digest) const {
  std::lock_guard lock(mu_);
  // The lock was free while the hasher ran, so two threads may have checked the same credential; a
  // second entry would waste a place.
  for (auto& entry : cache_) {
    if (entry.digest == digest) return;  // another thread was first
  }
  if (cache_.size() < kCacheEntries) {
    cache_.push_back(Remembered{digest, ++clock_});
    return;
  }
  // clock_ rises with each use, so the smallest used marks the least recently used entry: of 5, 9
  // and 7 the 5 goes.
  auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                 [](const Remembered& a, const Remembered& b) { return a.used < b.used; });
  *oldest = Remembered{digest, ++clock_};
}

bool BasicAuth::verify(const Credentials& creds) const {
  auto it = users_.find(creds.user);
  const bool known = it != users_.end();
  // The hasher runs before known is looked at; leaving early for an unknown name would make its
  // refusal faster. The stored hash serves as the setting because it carries its own salt and
  // cost.
  auto got = hasher_(creds.password, known ? it->second : standIn(creds.user));
  runs_.fetch_add(1, std::memory_order_relaxed);
  if (!known || !got) return false;
  const std::string& want = it->second;
  const std::string& have = *got;
  // CRYPTO_memcmp takes a single length, so the sizes are compared first; its time does not depend
  // on where the texts differ.
  return have.size() == want.size() && CRYPTO_memcmp(have.data(), want.data(), have.size()) == 0;
}

BasicAuth::Verdict BasicAuth::Quick(std::string_view authorization) const {
  auto creds = ParseBasicAuthorization(authorization);
  if (!creds) return Verdict::Refused;
  Wipe wipe(creds->password);
  auto digest = digestOf(*creds);
  if (digest && remembered(*digest)) return Verdict::Allowed;
  return Verdict::NeedsHash;
}

// Looks in the cache again although Quick has just missed: the same credential may have been
// verified while this check waited. Only success is remembered, so a wrong password costs a hasher
// run each time.
bool BasicAuth::Check(std::string_view authorization) const {
  auto creds = ParseBasicAuthorization(authorization);
  if (!creds) return false;
  Wipe wipe(creds->password);
  auto digest = digestOf(*creds);
  if (digest && remembered(*digest)) return true;
  if (!verify(*creds)) return false;
  if (digest) remember(*digest);
  return true;
}

std::uint64_t BasicAuth::HashRuns() const { return runs_.load(std::memory_order_relaxed); }

http::Handler RequireBasicAuth(std::shared_ptr<const BasicAuth> auth, http::Handler next, BasicAuthLimits limits) {
  auto pool = std::make_shared<BoundedPool>(BoundedPool::Options{
      .threads = limits.threads,
      .waiting = limits.waiting,
      .name = "Basic auth",
      .refuse = [](const http::Request& req, http::Reply reply) { reply(busy(req)); },
      .onRefused = [](std::uint64_t refused) { logger::Warnf(kChecksRefusedFormat, refused); },
      .onDropped = {},
  });
  // Held by shared_ptr, like the pool, so copies of the returned handler and the waiting checks
  // use the same one.
  auto then = std::make_shared<const http::Handler>(std::move(next));
  return [auth = std::move(auth), then, pool](const http::Request& req, http::Reply reply) {
    // One Authorization field, no more: two would leave open which one counts.
    auto [first, end] = req.equal_range(http::Field::authorization);
    if (first == end || std::next(first) != end) {
      reply(unauthorized(req));
      return;
    }
    // Points into req, which stays valid until the reply is given.
    const std::string_view value = first->value();
    switch (auth->Quick(value)) {
      case BasicAuth::Verdict::Allowed: (*then)(req, std::move(reply)); return;
      case BasicAuth::Verdict::Refused: reply(unauthorized(req)); return;
      case BasicAuth::Verdict::NeedsHash: break;
    }
    // A check whose client left while it waited is dropped unhashed: bcrypt
    // for nobody would only delay those behind it.
    pool->Submit(req, std::move(reply), [auth, then, value](const http::Request& checked, http::Reply answer) {
      if (auth->Check(value)) {
        (*then)(checked, std::move(answer));
      } else {
        answer(unauthorized(checked));
      }
    });
  };
}

}  // namespace web
