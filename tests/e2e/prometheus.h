// A real Prometheus server for the tests, and the HTTP/1.0 client its API is
// asked through.
#pragma once

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {

namespace json = boost::json;

inline constexpr const char* kPrometheus = "/usr/bin/prometheus";

inline bool HavePrometheus() { return ::access(kPrometheus, X_OK) == 0; }

// One HTTP/1.0 GET, so that the answer comes unchunked and ends at close.
inline HttpResponse Get10(int port, const std::string& target) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = ReadToEnd(fd);
  ::close(fd);
  return ParseResponse(raw);
}

inline std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One scrape job: a target port and any further lines of its configuration
// (each indented by four spaces).
struct Job {
  Job(std::string jobName, int targetPort, std::string extraLines = "")
      : name(std::move(jobName)), port(targetPort), extra(std::move(extraLines)) {}
  std::string name;
  int port;
  std::string extra;
};

// A Prometheus server of its own: temporary storage, loopback port, 1 s
// scrape interval, one job per target; stopped by its pid.
class PrometheusServer {
 public:
  PrometheusServer(const Sandbox& box, const std::vector<Job>& jobs, const std::vector<std::string>& extraArgs = {})
      : dir_(box.Dir() / "prometheus"), port_(FreePort()) {
    fs::create_directories(dir_ / "data");
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n";
    for (const auto& job : jobs)
      config += "  - job_name: " + job.name + "\n" + job.extra +
                "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(job.port) + "']\n";
    WriteFile(dir_ / "prometheus.yml", config);
    // The port was free when picked, but the server binds it only after
    // some start-up work; a client socket of a test running beside this one
    // can take it in between. Then the server ends at once, and another port
    // is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = FreePort();
      ended_ = false;
      start(extraArgs);
      if (!endedOnBusyPort()) break;
    }
  }
  ~PrometheusServer() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

 private:
  void start(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv{kPrometheus, "--config.file=" + (dir_ / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (dir_ / "data").string(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    for (const auto& a : extraArgs) argv.push_back(a);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string log = (dir_ / "log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, kPrometheus, &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits until the server says it is ready or ends; true when it ended
  // because the port was taken (it is then reaped).
  bool endedOnBusyPort() {
    if (pid_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        return Log().find("address already in use") != std::string::npos;
      }
      // Asked of the log, not of the port: whoever holds a taken port may
      // accept and never answer.
      if (Log().find("Server is ready to receive web requests") != std::string::npos) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 public:
  std::string Log() const { return ReadFile(dir_ / "log"); }

  // The result vector of an instant query, or null when the query failed.
  json::value Query(const std::string& promql) const {
    auto r = Get10(port_, "/api/v1/query?query=" + UrlEncode(promql));
    if (r.status != 200) return nullptr;
    boost::system::error_code ec;
    auto doc = json::parse(r.body, ec);
    if (ec || !doc.is_object() || doc.at("status") != "success") return nullptr;
    return doc.at("data").at("result");
  }

  // Series of a job as "name{label=\"value\",...}" (job and instance left
  // out) to the value text; instance labels other than the expected one are
  // kept under "instance" so that a mismatch shows.
  std::map<std::string, std::string> JobSeries(const std::string& job, const std::string& instance,
                                               const std::string& selector) const {
    std::map<std::string, std::string> out;
    auto result = Query(selector);
    if (!result.is_array()) return out;
    for (const auto& sample : result.as_array()) {
      const auto& metric = sample.at("metric").as_object();
      std::string name, labels;
      for (const auto& [key, value] : metric) {
        std::string k(key), v(value.as_string());
        if (k == "__name__") {
          name = v;
        } else if ((k == "job" && v == job) || (k == "instance" && v == instance)) {
          continue;
        } else {
          labels += (labels.empty() ? "" : ",") + k + "=\"" + v + "\"";
        }
      }
      std::string key = labels.empty() ? name : name + "{" + labels + "}";
      out[key] = std::string(sample.at("value").as_array().at(1).as_string());
    }
    return out;
  }

  // Polls until the condition holds or the time is up; the server needs some
  // seconds before its first scrape, so the bound is generous.
  template <typename Condition>
  bool WaitUntil(Condition condition, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      int st;
      if (ended_ || ::waitpid(pid_, &st, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(200ms);
    }
    return condition();
  }

  // "1" when the last scrape of the job succeeded, "0" when it failed.
  std::string Up(const std::string& job) const {
    auto result = Query("up{job=\"" + job + "\"}");
    if (!result.is_array() || result.as_array().size() != 1) return "";
    return std::string(result.as_array()[0].at("value").as_array().at(1).as_string());
  }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
  bool ended_ = false;  // reaped while starting
};

}  // namespace e2e
