// nginx as the reference hop: a child process serving from a temporary prefix
// (configuration, pid file, logs and temp paths all inside it), configured as
// a streaming reverse proxy with a keep-alive pool in front of one backend.
// Works as root and as an ordinary user; stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qm::bench {

struct NginxSettings {
  std::string binary = "/usr/sbin/nginx";
  std::string workers = "auto";  // worker_processes
  int upstreamKeepalive = 64;    // idle connections kept per worker
};

class Nginx {
 public:
  // Writes the configuration into `dir` (which must exist), starts nginx and
  // waits until it answers on its port. Null with *error set on failure.
  static std::unique_ptr<Nginx> start(const std::string& dir, uint16_t backendPort,
                                      const NginxSettings& settings, std::string* error);
  ~Nginx();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string version() const { return version_; }
  // CPU seconds of master and workers so far.
  double cpuSeconds() const;

 private:
  Nginx(pid_t pid, uint16_t port, std::string version)
      : pid_(pid), port_(port), version_(std::move(version)) {}
  pid_t pid_;
  uint16_t port_;
  std::string version_;
};

// The configuration we run nginx with.
std::string nginxConfig(const std::string& dir, uint16_t listenPort, uint16_t backendPort,
                        const NginxSettings& settings);

}  // namespace qm::bench
