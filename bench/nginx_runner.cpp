/*
 * Runs nginx as a child process under a prefix directory. start writes the generated
 * configuration, runs the binary once with -v to read its version, then starts it in the
 * foreground and polls its port until it accepts a connection. spawn forks and execs with stdin
 * from /dev/null and stdout and stderr appended to a log. exited polls waitpid, which also reaps
 * the child. The destructor stops the process.
 */
#include "bench/nginx_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "bench/socket_util.h"

extern char** environ;

namespace qm::bench {
namespace {

// The whole file, or an empty string when it cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs nginx with the given arguments; its standard output and error go to
// `log`. Should we die first, the kernel ends nginx too.
pid_t spawn(const std::string& binary, std::vector<std::string> args, const std::string& log) {
  // argv[0] is the binary path itself.
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  // These pointers point into args, which stays alive until execve because it belongs to this
  // call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork so the child can tell that the parent died before prctl took effect: getppid
  // then differs, and the child exits.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::close_range(3, ~0U, 0);  // none of our sockets in nginx
  ::execve(binary.c_str(), argv.data(), environ);
  ::_exit(127);
}

// Polls every 10 ms and checks at least once, even with a zero wait. True only when this pid was
// reaped.
bool exited(pid_t pid, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  do {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

// All pid, log and temp paths lie inside dir. Buffering is off both ways so streamed answers pass
// through as they come. The empty Connection header with HTTP/1.1 lets the upstream keep-alive
// pool reuse connections.
std::string nginxConfig(const std::string& dir, uint16_t listenPort, uint16_t backendPort,
                        const NginxSettings& s) {
  std::string c;
  c += "# Written by the hop benchmark: a streaming reverse proxy in front of one backend.\n";
  c += "worker_processes " + s.workers + ";\n";
  c += "pid " + dir + "/nginx.pid;\n";
  c += "error_log " + dir + "/error.log warn;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  c += "  access_log " + dir + "/access.log;\n";
  // For example "proxy_temp_path <dir>/proxy_temp;" for each of the five kinds.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + "_temp;\n";
  c += "  keepalive_requests 1000000;\n";
  c += "  keepalive_timeout 75s;\n";
  c += "  upstream backend {\n";
  c += "    server 127.0.0.1:" + std::to_string(backendPort) + ";\n";
  c += "    keepalive " + std::to_string(s.upstreamKeepalive) + ";\n";
  c += "    keepalive_requests 1000000;\n";
  c += "  }\n";
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(listenPort) + ";\n";
  c += "    location / {\n";
  c += "      proxy_pass http://backend;\n";
  c += "      proxy_http_version 1.1;\n";
  c += "      proxy_set_header Connection \"\";\n";
  c += "      proxy_buffering off;\n";
  c += "      proxy_request_buffering off;\n";
  c += "    }\n";
  c += "  }\n";
  c += "}\n";
  return c;
}

std::unique_ptr<Nginx> Nginx::start(const std::string& dir, uint16_t backendPort,
                                    const NginxSettings& settings, std::string* error) {
  // Checked first so a missing binary gives a clear error instead of a failed exec.
  if (::access(settings.binary.c_str(), X_OK) != 0) {
    *error = settings.binary + " not found (scripts/bootstrap.sh installs nginx-light)";
    return nullptr;
  }
  // As root the workers run as an unprivileged user: let them into the prefix.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const std::string conf = dir + "/nginx.conf";
  const std::string out = dir + "/nginx.out";
  uint16_t port = freeLoopbackPort();
  std::ofstream(conf) << nginxConfig(dir, port, backendPort, settings);

  pid_t versionPid = spawn(settings.binary, {"-v"}, dir + "/version.txt");
  // Waits at most 2 s for the -v run.
  if (versionPid > 0) exited(versionPid, std::chrono::seconds(2));
  std::string version = readFile(dir + "/version.txt");
  // The version is the text after the first slash, with trailing newlines removed. It is empty
  // when nothing was written.
  if (auto slash = version.find('/'); slash != std::string::npos)
    version = version.substr(slash + 1);
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();

  pid_t pid =
      spawn(settings.binary,
            {"-p", dir + "/", "-c", conf, "-e", dir + "/error.log", "-g", "daemon off;"}, out);
  if (pid <= 0) {
    *error = "cannot start " + settings.binary;
    return nullptr;
  }
  // Polls every 20 ms for up to 5 s. If nginx exits during that time, its output and error log
  // become the error message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      *error = "nginx exited at start: " + readFile(out) + readFile(dir + "/error.log");
      return nullptr;
    }
    if (int fd = connectLoopback(port); fd >= 0) {
      ::close(fd);
      return std::unique_ptr<Nginx>(new Nginx(pid, port, version));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  *error = "nginx did not start listening within 5 s";
  return nullptr;
}

// SIGQUIT asks nginx to finish gracefully. If it has not exited after 3 s, SIGKILL follows and the
// process is reaped.
Nginx::~Nginx() {
  // Quit gracefully, then for good.
  ::kill(pid_, SIGQUIT);
  if (!exited(pid_, std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

double Nginx::cpuSeconds() const { return processTreeCpuSeconds(pid_); }

}  // namespace qm::bench
