/*
 * Runs our gateway client in a process of its own: log lines are routed to a file or dropped, the
 * client serves the given models on its own runtime, and the process waits on standard input.
 */
#include "bench/tunnel_client.h"

#include <unistd.h>

#include <cstdio>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/tunnel/gateway_client.h"

namespace qm::bench {

int runTunnelClient(const TunnelOptions& o) {
  // Log lines go to a file, as they would from the program's standard error,
  // or are formatted and dropped.
  std::FILE* logFile = o.logPath.empty() ? nullptr : std::fopen(o.logPath.c_str(), "a");
  log::setSink([logFile](std::string_view line) {
    if (!logFile) return;
    std::fwrite(line.data(), 1, line.size(), logFile);
    std::fflush(logFile);
  });
  {
    Runtime runtime(o.ioThreads);
    tunnel::GatewayClient::Options options;
    options.reconnectDelay = [](int) { return std::chrono::milliseconds(10); };
    options.connectTimeout = std::chrono::seconds(5);
    if (o.coalesceUs >= 0)
      options.session.writeCoalesceDelay = std::chrono::microseconds(o.coalesceUs);
    tunnel::GatewayClient client(runtime.io(), options);
    client.SetConfig(o.gateway, o.key);
    for (const auto& [name, url] : o.models) client.RegisterModel(name, url);

    char buf[256];
    // Input is read only to notice its end; read returning 0 (closed) or -1 (error) stops serving.
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    client.Disconnect();
  }
  // The sink is cleared after the block ends, so no line logged while the client and runtime are
  // destroyed reaches a closed file.
  log::setSink(nullptr);
  if (logFile) std::fclose(logFile);
  return 0;
}

}  // namespace qm::bench
