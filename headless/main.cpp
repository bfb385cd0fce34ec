// quillmere-headless: the same core as the desktop program, without a window.
// Requests come as JSON lines on standard input, answers and events go out as
// JSON lines on standard output, logs to standard error (see line_host.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/app/core.h"
#include "headless/line_host.h"

namespace {

const char kUsage[] =
    "usage: quillmere-headless [--gateway HOST:PORT] [--api URL] [--login URL] [--exit-on-eof]\n"
    "\n"
    "Runs the client without a window. Reads one JSON request per line on standard\n"
    "input, {\"id\": <method number or name>, \"args\": [...], \"tag\": <optional>},\n"
    "and writes each answer and each event as one JSON line on standard output.\n"
    "Serves until SIGINT or SIGTERM; with --exit-on-eof it ends once standard input\n"
    "is closed and every call has been answered.\n";

}  // namespace

int main(int argc, char** argv) {
  qm::app::Endpoints endpoints = qm::app::builtInEndpoints();
  bool exitOnEof = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      out = argv[++i];
    };
    if (arg == "--gateway") value(endpoints.gatewayAddress);
    else if (arg == "--api") value(endpoints.apiBaseURL);
    else if (arg == "--login") value(endpoints.loginPage);
    else if (arg == "--exit-on-eof") exitOnEof = true;
    else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qm::headless::LineHost host([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  {
    qm::app::Core core(host, endpoints);
    core.events.attach([&host](std::string_view name, const qm::json::Value& payload) {
      host.emitEvent(name, payload);
    });
    core.app.startup();

    std::thread reader([&] {
      std::string line;
      while (std::getline(std::cin, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos) host.submit(line, core.bindings);
      if (exitOnEof) {
        host.drain();
        kill(getpid(), SIGTERM);
      }
    });
    int sig;
    sigwait(&stopSignals, &sig);
    reader.detach();  // may still sit in a blocking read of standard input
    host.drain();
    core.events.attach(nullptr);
  }
  return 0;
}
