/*
 * Starts the headless binary as a child process and drives it through its standard input and
 * output. The scripted session checks calls by name and by number, tag echo, malformed input,
 * argument errors, a local model address and the event-before-answer order on logout. The second
 * test checks that closing input without --exit-on-eof keeps the process serving until SIGTERM.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "core/base/json.h"
#include "testing/env.h"
#include "testing/loopback_server.h"
#include "testing/raw_http.h"
#include "testing/subprocess.h"

namespace qm::headless {
namespace {

class HeadlessTest : public ::testing::Test {
 protected:
  testing::TempConfigDir dir;

  // The endpoints are fixed so that the gateway status answer can be compared with
  // "gw.test:19000"; extra flags go after them.
  testing::Subprocess start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QM_HEADLESS_BINARY, "--gateway", "gw.test:19000", "--api",
                                     "https://api.test:88", "--login", "https://login.test/login"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::Subprocess(argv);
  }

  // If no line arrives, value_or("null") yields an empty Value, so the test records a failure and
  // goes on instead of crashing.
  static json::Value next(testing::Subprocess& p) {
    auto line = p.readLine();
    EXPECT_TRUE(line.has_value());
    auto v = json::parse(line.value_or("null"));
    EXPECT_TRUE(v.ok()) << *line;
    return v.ok() ? *v : json::Value();
  }
};

TEST_F(HeadlessTest, AnswersAScriptedSession) {
  // An Ollama stand-in that serves the model.
  testing::LoopbackServer ollama([](const testing::Request& r, testing::Reply& reply) {
    if (r.target == "/api/tags") return reply.send(200, R"({"models":[{"name":"llama3:8b"}]})");
    reply.send(200, R"({"message":{"content":"hi"}})");
  });
  auto p = start({"--exit-on-eof"});

  p.write(R"({"id":"GetPlatform","tag":1})" "\n");
  // The exact text depends on the key order, with tag before result, which is the order in which
  // LineHost sets them.
  EXPECT_EQ(json::encode(next(p)), R"({"tag":1,"result":"linux"})");

  p.write(R"({"id":3035727601,"args":[],"tag":"gw"})" "\n");
  EXPECT_EQ(json::encode(next(p)),
            R"({"tag":"gw","result":{"connected":false,"address":"gw.test:19000","reconnecting":false,"modelCount":0}})");

  // Input that is not an object gets an answer without a tag, so only the prefix of the error is
  // checked.
  p.write("not json\n");
  EXPECT_TRUE(next(p)["error"].get<std::string>().starts_with("request is not a JSON object"));

  p.write(R"({"id":"SetPreventSleep","args":["yes"],"tag":2})" "\n");
  EXPECT_EQ(json::encode(next(p)),
            R"({"tag":2,"error":"SetPreventSleep: argument 1 (enabled) must be a boolean"})");

  p.write(R"({"id":1629667504,"args":["llama3","ollama",")" + ollama.url() +
          R"(",true,0,""],"tag":3})" "\n");
  // The answer names port 19100; the raw POST to that port must return the loopback server's chat
  // body, which shows that the local address forwards to it.
  EXPECT_EQ(json::encode(next(p)),
            R"({"tag":3,"result":{"localURL":"http://127.0.0.1:19100","running":true}})");
  std::string answer = testing::rawExchange(
      19100, "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_TRUE(answer.ends_with(R"({"message":{"content":"hi"}})")) << answer;

  p.write(R"({"id":"Logout","tag":4})" "\n");
  // The event and the answer, in that order.
  EXPECT_EQ(json::encode(next(p)), R"({"event":"auth:logout","data":{}})");
  EXPECT_EQ(json::encode(next(p)), R"({"tag":4,"result":null})");

  // With --exit-on-eof, end of input makes the host drain its calls and send itself SIGTERM, which
  // gives exit status 0.
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(HeadlessTest, ServesUntilAskedToStop) {
  auto p = start();
  // Without --exit-on-eof, end of input only ends the reader thread.
  p.closeInput();
  EXPECT_EQ(p.wait(std::chrono::milliseconds(300)), -1);  // still serving
  // SIGTERM is taken by sigwait; the host drains and exits with 0.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace qm::headless
