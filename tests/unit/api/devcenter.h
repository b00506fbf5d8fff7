// The development center as a subprocess, with its control interface over
// plain libcurl (independent of the client under test). Used by the api
// tests and the client benchmark; no GoogleTest here.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit.h"

// Starts a Python server as a child process on a port not fixed in advance, learns the port by
// polling a file, and then steers the server with JSON posts to /_control/ paths. A test builds a
// DevCenter, points the code under test at url() with token(), and afterwards reads back what
// arrived through records() or last(). Failures on the way surface as exceptions, so callers check
// no return codes.
extern char** environ;

namespace apitest {

using nlohmann::json;

inline std::string sourceDir() { return VELTO_SOURCE_DIR; }

using testkit::freePort;
using testkit::readFile;

// A temporary directory named for the api's tests.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("velto-api") {}
};

// Starts argv, returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the call; the closing null ends the
  // list as exec requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Standard output (start-up chatter) is dropped; standard error stays.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Asks with SIGTERM, polls for up to 5 s (100 x 50 ms), then forces the end with SIGKILL and reaps
// the child so that no zombie stays.
inline void stopPid(pid_t pid) {
  // Zero means nothing is running. Passed on to kill(), 0 would signal the caller's whole process
  // group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// One plain HTTP exchange for the control interface.
inline std::string rawPost(const std::string& url, const std::string& body, long* status = nullptr) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty proxy string makes curl ignore proxy environment variables, so loopback requests go
  // direct.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // curl keeps only the pointer, so body must live until the transfer is done.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_slist* hl = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning less than s * n would make curl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(hl);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("control request failed: " + std::string(curl_easy_strerror(rc)));
  if (status) *status = code;
  return out;
}


class DevCenter {
 public:
  struct Options {
    std::vector<std::string> tokens = {"velto_" + std::string(48, 'a')};
  };

  DevCenter() : DevCenter(Options{}) {}
  // Returns once the port is known, or throws after about 10 s (400 x 25 ms).
  explicit DevCenter(const Options& o) {
    std::string portFile = dir_ / "port";
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tools/devcenter/devcenter.py",
                                     "--port", "0", "--port-file", portFile,
                                     "--record", dir_ / "requests.jsonl"};
    for (const auto& t : o.tokens) argv.insert(argv.end(), {"--token", t});
    pid_ = spawn(argv);
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::string p = readFile(portFile);
      if (!p.empty()) port_ = std::stoi(p);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port_ == 0) {
      // The destructor does not run when a constructor throws, so the child is stopped by hand.
      stopPid(pid_);
      throw std::runtime_error("devcenter did not start");
    }
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    // With several tokens the first one is handed out; with none, token() is empty.
    token_ = o.tokens.empty() ? "" : o.tokens.front();
  }
  ~DevCenter() { stopPid(pid_); }
  DevCenter(const DevCenter&) = delete;
  DevCenter& operator=(const DevCenter&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Stops the process: its port refuses connections from then on.
  void kill() {
    stopPid(pid_);
    // Makes the destructor's stopPid a no-op, so a process id reused meanwhile gets no signal.
    pid_ = 0;
  }

  // Calls /_control/<name> with keyword arguments and returns "result".
  json control(const std::string& name, const json& args = json::object()) const {
    std::string controlURL = "http://127.0.0.1:" + std::to_string(port_) + "/_control/" + name;
    long status = 0;
    std::string out = rawPost(controlURL, args.dump(), &status);
    if (status != 200) throw std::runtime_error("control " + name + ": " + std::to_string(status) + " " + out);
    // Throws if the answer is not JSON or lacks "result".
    return json::parse(out).at("result");
  }
  json records(const std::string& path = "*") const { return control("records", {{"path", path}}); }
  json last(const std::string& path) const {
    json r = records(path);
    if (r.empty()) throw std::runtime_error("no request recorded for " + path);
    return r.back();
  }
  void failNext(const std::string& path, int status, int count = 1, const std::string& body = "") const {
    json a = {{"path", path}, {"status", status}, {"count", count}};
    if (!body.empty()) a["body"] = body;
    control("fail_next", a);
  }

 private:
  // The destructor body stops the process before this member is destroyed, so the directory
  // outlives its user.
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string url_, token_;
};

}  // namespace apitest
