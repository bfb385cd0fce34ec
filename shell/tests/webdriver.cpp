/*
 * Starts WebKitWebDriver on a free loopback port, polls it until it answers, and opens a session
 * whose capabilities make the driver launch the program with --automation. Every command then goes
 * through request as a JSON body over HTTP with libcurl, using the session id the constructor
 * saved. execute, executeAsync, waitFor and screenshot build on request. The destructor deletes
 * the session first and only then stops the driver process.
 */
#include "shell/tests/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/base/base64.h"

namespace qm::shell::testing {
namespace {

// Binding port 0 on loopback makes the kernel choose an unused port; getsockname reads it back
// before the socket is closed.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// libcurl write callback: appends each chunk to the std::string given through CURLOPT_WRITEDATA;
// returning any count other than size * count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Truthiness in the style of JavaScript, for waitFor: null, false, "" and 0 are false; arrays and
// objects, even empty ones, are true.
bool truthy(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

}  // namespace

WebDriver::WebDriver(const std::string& program, const std::filesystem::path& log) {
  port_ = freePort();
  driver_ = std::make_unique<LoggedProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, log);
  // Up to 400 tries 10 ms apart. If the driver never answers, the loop just ends and the session
  // request below throws.
  for (int i = 0; i < 400; ++i) {
    try {
      request("GET", "/status", nullptr);
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // webkitgtk:browserOptions tells the driver which binary to start and with which arguments.
  json::Value caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
  json::Value session = request("POST", "/session", &caps);
  // A failed session has an error object in "value" instead of a sessionId; the whole answer goes
  // into the exception.
  if (!session["value"].contains("sessionId"))
    throw std::runtime_error("no WebDriver session: " + json::encode(session));
  session_ = session["value"]["sessionId"].get<std::string>();
}

// Deleting the session lets the driver close the program before the driver gets SIGTERM. Errors
// are swallowed because a destructor must not throw.
WebDriver::~WebDriver() {
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_, nullptr);
    } catch (const std::exception&) {
    }
  }
  driver_->signal(SIGTERM);
  driver_->wait(std::chrono::seconds(5));
}

json::Value WebDriver::request(const char* method, const std::string& path,
                               const json::Value* body) {
  // A new easy handle for each request; the unique_ptr frees it on every exit path, throws
  // included.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // `sent` must outlive curl_easy_perform, because CURLOPT_POSTFIELDS keeps only the pointer.
  std::string sent = body ? json::encode(*body) : "";
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  // Keeps any proxy set in the environment away from the loopback driver.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals for timeouts, which matters in a multithreaded test.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  // While the driver is still starting, a refused connection ends up here, and the constructor's
  // polling loop catches it.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("WebDriver: ") + curl_easy_strerror(rc));
  auto parsed = json::parse(received);
  // A body that is not JSON, such as a plain-text error, throws along with the raw text.
  if (!parsed) throw std::runtime_error("WebDriver answered: " + received);
  return *parsed;
}

json::Value WebDriver::execute(const std::string& script, json::Value args) {
  json::Value body = {{"script", script}, {"args", std::move(args)}};
  json::Value answer = request("POST", "/session/" + session_ + "/execute/sync", &body);
  json::Value value = answer["value"];
  // A failed script comes back as an object with an "error" key in "value". Only execute checks
  // for this; executeAsync returns whatever it gets.
  if (value.is_object() && value.contains("error"))
    throw std::runtime_error("script failed: " + json::encode(value));
  return value;
}

json::Value WebDriver::executeAsync(const std::string& script, json::Value args) {
  json::Value body = {{"script", script}, {"args", std::move(args)}};
  json::Value answer = request("POST", "/session/" + session_ + "/execute/async", &body);
  return answer["value"];
}

// Reruns the script every 20 ms. When the time runs out it returns the last falsy value instead of
// throwing, so callers must check the result. With a zero limit the script never runs and the
// default-constructed value comes back.
json::Value WebDriver::waitFor(const std::string& script, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  json::Value last;
  while (std::chrono::steady_clock::now() < until) {
    last = execute(script);
    if (truthy(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

std::string WebDriver::screenshot() {
  json::Value answer = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  // "value" holds the PNG in base64; if decoding fails, the result is an empty string.
  auto png = base64::decode(answer["value"].get<std::string>());
  return png ? *png : std::string();
}

}  // namespace qm::shell::testing
