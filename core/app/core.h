// The process-wide objects, created before anything else runs and kept until
// the process ends: the event declarations, the event loop, the gateway
// client, the proxy manager, the backend settings, the App and its bound
// methods. A host (desktop shell or headless) makes one and runs its startup.
#pragma once

#include "core/app/app.h"
#include "core/app/bindings.h"
#include "core/app/events.h"
#include "core/base/runtime.h"
#include "core/relay/pool.h"

namespace qm::app {

struct Core {
  Core(Host& host, Endpoints endpoints, proxies::Probe probe = proxies::CheckModelAvailable)
      : gateway(runtime.io()),
        proxyManager(runtime.io(), &gateway, probe),
        app({events, host, gateway, proxyManager, modelConfigs, probe}, std::move(endpoints)),
        bindings(app) {
    relay::ApplyPoolConfig({});  // the shared provider client, with its start values
  }

  Events events;
  Runtime runtime;
  tunnel::GatewayClient gateway;
  config::BackendStore modelConfigs;
  proxies::ProxyManager proxyManager;
  App app;
  Bindings bindings;
};

}  // namespace qm::app
