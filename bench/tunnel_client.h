// Our gateway client as a process of its own, for the tunnel benchmark:
// qm_tunnel_bench --client --gateway=127.0.0.1:PORT --key=NAME --model=m=URL ...
#pragma once

#include "bench/tunnel_options.h"

namespace qm::bench {

// Connects a GatewayClient (SetConfig, RegisterModel for each model), serves
// the gateway's requests until standard input closes, then shuts it down.
int runTunnelClient(const TunnelOptions& o);

}  // namespace qm::bench
