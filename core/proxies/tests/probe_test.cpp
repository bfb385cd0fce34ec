/*
 * Tests CheckModelAvailable against local fake model servers built from canned answers. Each case
 * starts its own LoopbackServer, calls the check with a model name, a kind and a url, and compares
 * the resulting Status, shown as its message or "found", with expected text in which %s stands for
 * the url. The requests each server recorded confirm which paths were asked, in what order and how
 * often. Cases cover name matching, JSON decoding rules, endpoint paths and fallbacks, redirects,
 * unreachable and silent servers, and the environment's proxy settings.
 */
#include "core/proxies/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "testing/loopback_server.h"

namespace qm::proxies {
namespace {

using qm::testing::LoopbackServer;
using qm::testing::Reply;
using qm::testing::Request;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// One canned answer of a fake model server.
struct Answer {
  Answer(int status, std::string body, std::string location = "", bool cut = false)
      : status(status), body(std::move(body)), location(std::move(location)), cut(cut) {}
  int status;
  std::string body;
  std::string location;  // sent as Location when set
  bool cut;              // promise more body than is sent, then hang up
};

// Answers the listed paths; anything else gets 404.
LoopbackServer::Route answering(std::map<std::string, Answer> answers) {
  // The map is moved into the route, which matches the request target exactly, query and all.
  return [answers = std::move(answers)](const Request& req, Reply& reply) {
    auto it = answers.find(req.target);
    if (it == answers.end()) return reply.send(404, "404 page not found", "text/plain");
    const Answer& a = it->second;
    if (!a.location.empty()) {
      // A redirect sends only the head, with Location and a body length of 0; the body field is
      // ignored.
      reply.head(a.status, {{"Location", a.location}}, 0);
    } else if (a.cut) {
      // Content-Length promises 100 bytes beyond what is sent, so the client sees the connection
      // end mid-body.
      reply.head(a.status, {{"Content-Type", "application/json"}}, a.body.size() + 100);
      reply.chunk(a.body);
      reply.drop();
    } else {
      reply.send(a.status, a.body);
    }
  };
}

std::string ollamaList(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  // Entries are keyed by "name" under "models", the shape asked for the kind "ollama".
  for (const auto& n : names) models.push_back({{"name", n}, {"size", 4661224676}});
  return nlohmann::json{{"models", models}}.dump();
}

std::string openAIList(const std::vector<std::string>& names) {
  nlohmann::json data = nlohmann::json::array();
  // Entries are keyed by "id" under "data", the shape asked for the other kinds.
  for (const auto& n : names) data.push_back({{"id", n}, {"object", "model"}});
  return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

std::vector<std::string> targets(const LoopbackServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target);
  return out;
}

// A Status that holds a value carries the failure; an empty one means the model was found.
std::string outcome(const Status& s) { return s ? s->message : "found"; }

// The expected text with each %s standing for the url.
std::string withUrl(std::string text, const std::string& url) {
  // Replaces each %s in turn, left to right, until none is left.
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, url);
  return text;
}

// Matching is a case-sensitive substring test in both directions, so an empty listed name is
// contained in any wanted name; each case runs for both kinds against a server that answers both
// list paths.
TEST(ProbeTest, MatchesEitherNameContainingTheOther) {
  struct Case {
    std::string model;
    std::vector<std::string> listed;
    bool found;
  };
  const Case cases[] = {
      {"llama3", {"llama3:latest"}, true},
      {"llama3", {"mistral:7b", "llama3:8b"}, true},
      {"qwen2.5:7b-instruct", {"qwen2.5"}, true},  // the listed name inside the wanted one
      {"Llama3", {"llama3"}, false},               // case matters
      {"llama3", {"mistral:7b", "phi3"}, false},
      {"llama3", {}, false},
      {"anything", {"phi3", ""}, true},  // an empty listed name matches anything
  };
  for (const std::string kind : {"ollama", "vllm"}) {
    for (const auto& c : cases) {
      LoopbackServer server(answering({{"/api/tags", {200, ollamaList(c.listed)}},
                                       {"/v1/models", {200, openAIList(c.listed)}}}));
      // The not-found text names the model and the url exactly as passed in.
      std::string want =
          c.found ? "found" : qm::format("model %s not found in %s", c.model, server.url());
      EXPECT_EQ(outcome(CheckModelAvailable(c.model, kind, server.url())), want)
          << kind << " " << c.model << " in " << ::testing::PrintToString(c.listed);
    }
  }
}

// One answer at the first path asked. In `want`, %s stands for the url and a
// trailing "*" for any rest of the text.
TEST(ProbeTest, ReadsTheListLikeAStructDecoder) {
  struct Case {
    std::string kind;
    Answer answer;
    std::string want;
  };
  // A single name of 17 << 20 bytes of 'a', which is expected to end in a parse error rather than
  // a match.
  const std::string huge = R"({"models":[{"name":")" + std::string(17 << 20, 'a') + "\"}]}";
  // Keys match regardless of case, unknown fields are ignored, a missing or null name reads as
  // empty and so matches, and a later duplicate key wins, so "models":null after a list leaves
  // nothing. Wrong types, trailing data, truncated or cut bodies and an empty body fail to parse.
  // A non-200 answer reads "returned HTTP n" for "ollama" but "cannot reach" with the status for
  // the other kind.
  const Case cases[] = {
      {"ollama",
       {200, R"({"models":[{"name":"llama3","details":{"x":[1]}}],"extra":{}})"},
       "found"},
      {"ollama", {200, "{\"models\":[{\"name\":\"llama3\"}]}\r\n\t "}, "found"},
      {"ollama", {200, R"({"Models":[{"NAME":"llama3"}]})"}, "found"},
      {"ollama", {200, R"({"models":[{"model":"phi3"}]})"}, "found"},  // no name: ""
      {"ollama", {200, R"({"models":[{"name":null}]})"}, "found"},
      {"ollama", {200, R"({"models":[null]})"}, "found"},
      {"ollama",
       {200, R"({"models":[{"name":"llama3"}],"models":null})"},
       "model llama3 not found in %s"},
      {"ollama", {200, R"({"models":null})"}, "model llama3 not found in %s"},
      {"ollama", {200, "null"}, "model llama3 not found in %s"},
      {"ollama", {200, R"({"models":"x"})"}, "parse error: *"},
      {"ollama", {200, R"({"models":[{"name":5}]})"}, "parse error: *"},
      {"ollama", {200, R"({"models":[5]})"}, "parse error: *"},
      {"ollama", {200, R"([{"name":"llama3"}])"}, "parse error: *"},
      {"ollama", {200, R"({"models":[)"}, "parse error: *"},
      {"ollama", {200, R"({"models":[]} {})"}, "parse error: *"},
      {"ollama", {200, ""}, "parse error: *"},
      {"ollama", {200, huge}, "parse error: *"},
      {"ollama", {200, R"({"models":[{"name":"llama3"}])", "", true}, "parse error: *"},
      {"ollama", {500, ollamaList({"llama3"})}, "%s returned HTTP 500"},
      {"ollama", {500, "oops", "", true}, "%s returned HTTP 500"},
      {"vllm", {200, R"({"object":"list","data":[{"id":"llama3","owned_by":"vllm"}]})"}, "found"},
      {"vllm", {200, openAIList({"mistral"})}, "model llama3 not found in %s"},
      {"vllm", {200, R"({"data":[{}]})"}, "found"},
      {"vllm", {200, R"({"data":[{"id":5}]})"}, "cannot reach %s: parse error: *"},
      {"vllm", {200, R"({"data":{}})"}, "cannot reach %s: parse error: *"},
      {"vllm", {503, openAIList({"llama3"})}, "cannot reach %s: HTTP 503"},
  };
  for (const auto& c : cases) {
    // The first path asked differs by kind, so only that one gets the canned answer.
    const char* path = c.kind == "ollama" ? "/api/tags" : "/v1/models";
    LoopbackServer server(answering({{path, c.answer}}));
    std::string got = outcome(CheckModelAvailable("llama3", c.kind, server.url()));
    std::string want = withUrl(c.want, server.url());
    std::string shown = c.answer.body.substr(0, 80);
    // A trailing "*" turns the check into a prefix match, since parse error details are not fixed.
    if (want.ends_with('*'))
      EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 1))) << c.kind << " " << shown;
    else
      EXPECT_EQ(got, want) << c.kind << " " << c.answer.status << " " << shown;
  }
}

// Trailing slashes are stripped before the endpoint path is added, yet the not-found text keeps
// the url as given, slashes included; every probe is a bare GET without Authorization or body.
TEST(ProbeTest, AsksTheEndpointBelowTheUrlWithoutTrailingSlashes) {
  struct Case {
    std::string kind;
    std::string suffix;
    std::string path;
  };
  const Case cases[] = {
      {"ollama", "///", "/api/tags"},
      {"vllm", "/", "/v1/models"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answering({{"/api/tags", {200, ollamaList({"llama3"})}},
                                     {"/v1/models", {200, openAIList({"llama3"})}}}));
    std::string url = server.url() + c.suffix;
    EXPECT_EQ(outcome(CheckModelAvailable("llama3", c.kind, url)), "found");
    EXPECT_EQ(outcome(CheckModelAvailable("phi3", c.kind, url)), "model phi3 not found in " + url);
    auto requests = server.requests();
    // Two requests in all: one for the found check and one for the not-found check.
    ASSERT_EQ(requests.size(), 2u) << c.kind;
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, c.path);
      EXPECT_EQ(r.header("authorization"), "");
      EXPECT_EQ(r.body, "");
    }
  }
}

// For kinds other than "ollama", /v1/models is asked first and /models second. The second try
// happens only when the first fails or cannot be read; when both fail, the first failure is the
// one reported. A url already ending in /v1 still gets /v1 added, so its fallback is what lands on
// /v1/models.
TEST(ProbeTest, OpenAICompatibleFallsBackToModelsAtTheRoot) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string urlPath;
    std::string want;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"404 on both", {}, "", "cannot reach %s: HTTP 404", {"/v1/models", "/models"}},
      {"first fails, second lists others",
       {{"/v1/models", {500, "busy"}}, {"/models", {200, openAIList({"mistral"})}}},
       "",
       "cannot reach %s: HTTP 500",
       {"/v1/models", "/models"}},
      {"first fails, second unreadable",
       {{"/models", {200, "not json"}}},
       "",
       "cannot reach %s: HTTP 404",
       {"/v1/models", "/models"}},
      {"first unreadable, second lists it",
       {{"/v1/models", {200, "<html>"}}, {"/models", {200, openAIList({"llama3"})}}},
       "",
       "found",
       {"/v1/models", "/models"}},
      {"url already ends in /v1",
       {{"/v1/models", {200, openAIList({"llama3"})}}},
       "/v1/",
       "found",
       {"/v1/v1/models", "/v1/models"}},
      {"first lists others: no second try",
       {{"/v1/models", {200, openAIList({"mistral"})}}, {"/models", {200, openAIList({"llama3"})}}},
       "",
       "model llama3 not found in %s",
       {"/v1/models"}},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answering(c.answers));
    std::string url = server.url() + c.urlPath;
    EXPECT_EQ(outcome(CheckModelAvailable("llama3", "vllm", url)), withUrl(c.want, url)) << c.name;
    EXPECT_THAT(targets(server), ElementsAreArray(c.asked)) << c.name;
  }
}

// Any kind other than exactly "ollama", including other casing and the empty string, takes the
// /v1/models and /models paths, which this server answers with 404.
TEST(ProbeTest, OnlyTheKindOllamaAsksTheOllamaEndpoint) {
  for (const std::string kind : {"vllm", "Ollama", "llamacpp", ""}) {
    LoopbackServer ollama(answering({{"/api/tags", {200, ollamaList({"llama3"})}}}));
    EXPECT_EQ(outcome(CheckModelAvailable("llama3", kind, ollama.url())),
              "cannot reach " + ollama.url() + ": HTTP 404")
        << kind;
    EXPECT_THAT(targets(ollama), ElementsAre("/v1/models", "/models")) << kind;
  }
}

// A refused connection and a server that hangs up both give "cannot reach" followed by Get and the
// quoted full url; the rest of the text is not checked.
TEST(ProbeTest, NoAnswerMeansUnreachable) {
  auto hangUp = [](const Request&, Reply& reply) { reply.drop(); };
  for (const std::string kind : {"ollama", "vllm"}) {
    const char* path = kind == "ollama" ? "/api/tags" : "/v1/models";

    std::string refused = "http://127.0.0.1:" + std::to_string(qm::testing::unusedPort());
    EXPECT_THAT(outcome(CheckModelAvailable("llama3", kind, refused)),
                StartsWith(qm::format("cannot reach %s: Get \"%s%s\": ", refused, refused, path)));

    LoopbackServer server(hangUp);
    EXPECT_THAT(outcome(CheckModelAvailable("llama3", kind, server.url())),
                StartsWith(qm::format("cannot reach %s: Get \"%s%s\": ", server.url(), server.url(),
                                      path)));
  }
}

// Relative and absolute Location headers are followed, to the same or another server. A 3xx
// without Location is reported as the returned status. A redirect to itself is followed until the
// client gives up, which this server sees as 11 requests, the first plus ten redirects; "other
// server" counts 1 here because its second request goes to elsewhere.
TEST(ProbeTest, FollowsRedirects) {
  LoopbackServer elsewhere(answering({{"/tags", {200, ollamaList({"llama3"})}}}));
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string want;  // %s: the url
    size_t requests;
  };
  const Case cases[] = {
      {"same server",
       {{"/api/tags", {302, "", "/tags"}}, {"/tags", {200, ollamaList({"llama3"})}}},
       "found",
       2},
      {"other server", {{"/api/tags", {307, "", elsewhere.url() + "/tags"}}}, "found", 1},
      {"no location", {{"/api/tags", {302, ""}}}, "%s returned HTTP 302", 1},
      {"endless", {{"/api/tags", {301, "", "/api/tags"}}}, "cannot reach %s: Get ", 11},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answering(c.answers));
    EXPECT_THAT(outcome(CheckModelAvailable("llama3", "ollama", server.url())),
                StartsWith(withUrl(c.want, server.url())))
        << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

// Takes the full 5 s request limit.
TEST(ProbeTest, ServerThatNeverAnswersIsUnreachable) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The handler blocks until released or 30 s pass, far longer than the probe waits, so the check
  // returns with a "cannot reach" error.
  LoopbackServer server([&](const Request&, Reply&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  });
  std::string got = outcome(CheckModelAvailable("llama3", "ollama", server.url()));
  {
    // Releasing after the check lets the blocked handler return so the server can stop.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_THAT(got, StartsWith(qm::format("cannot reach %s: Get \"%s/api/tags\": ", server.url(),
                                         server.url())));
  EXPECT_EQ(server.requests().size(), 1u);
}

// Sets an environment variable for a scope and on destruction restores the old value, or removes
// the variable if none was set; only the name pointer is kept, so the name must outlive the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv overwrites it.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The fake proxy answers the absolute-form target a proxied request carries. Loopback urls, by
// address and by localhost, skip the proxy although NO_PROXY does not list them, while another
// host goes through it, as the target the proxy recorded shows.
TEST(ProbeTest, LoopbackBypassesTheEnvironmentsProxy) {
  LoopbackServer proxy(
      answering({{"http://models.test:11434/api/tags", {200, ollamaList({"llama3"})}}}));
  LoopbackServer backend(answering({{"/api/tags", {200, ollamaList({"llama3"})}}}));
  // Both spellings are set so the check sees the proxy whichever one it reads.
  ScopedEnv upper("HTTP_PROXY", proxy.url()), lower("http_proxy", proxy.url());
  ScopedEnv noUpper("NO_PROXY", "example.com"), noLower("no_proxy", "example.com");

  std::string localhost = "http://localhost:" + std::to_string(backend.port());
  for (const auto& url : {backend.url(), localhost})
    EXPECT_EQ(outcome(CheckModelAvailable("llama3", "ollama", url)), "found") << url;
  EXPECT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(proxy.requests().size(), 0u);

  // Other hosts still go through it.
  EXPECT_EQ(outcome(CheckModelAvailable("llama3", "ollama", "http://models.test:11434")), "found");
  EXPECT_THAT(targets(proxy), ElementsAre("http://models.test:11434/api/tags"));
}

}  // namespace
}  // namespace qm::proxies
