// The service's HTTPS client against the fake service.
#include "core/base/http_post.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/env.h"
#include "testing/fake_service.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Each test gets its own fake service and environment. The constructor points SSL_CERT_FILE at
// that service's CA and passes nullptr for SSL_CERT_DIR, so every test starts out trusting exactly
// the fake's CA. Only TrustsOnlyTheConfiguredCertificates changes these settings.
class HttpPostTest : public ::testing::Test {
 protected:
  HttpPostTest() {
    env.set("SSL_CERT_FILE", service.caFile().c_str());
    env.set("SSL_CERT_DIR", nullptr);
  }
  std::string url() const { return service.baseURL() + "/gql"; }
  // The installed script ignores the incoming GqlCall and returns the same reply to every request.
  void answerWith(testing::FakeReply reply) {
    service.setScript([reply](const testing::GqlCall&) { return reply; });
  }

  testing::FakeService service;
  testing::ScopedEnv env;
};

// A 418 status still comes back as a successful result carrying the status and body. The fake must
// record exactly one call, with each header's value taken from after its "Name: ".
TEST_F(HttpPostTest, SendsHeadersAndBodyAndReturnsTheAnswer) {
  answerWith({.status = 418, .body = R"({"teapot":true})"});
  auto r = httpPost(url(), {"Authorization: Bearer abc", "Content-Type: application/json"},
                    R"({"query":"{ x }"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, R"({"teapot":true})");
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer abc");
  EXPECT_EQ(calls[0].contentType, "application/json");
  EXPECT_EQ(calls[0].body, R"({"query":"{ x }"})");
}

// The limit covers the whole exchange: waiting for the head and for the rest
// of the body alike.
TEST_F(HttpPostTest, TimeLimitCoversTheWholeAnswer) {
  // The first reply holds back everything for 5s, while the second sends its head and then holds
  // back the body. Both waits are far beyond the 300ms limit, so each one must fail.
  const testing::FakeReply slow[] = {
      {.body = std::string(64, 'x'), .delay = 5s},
      {.body = std::string(64, 'x'), .bodyDelay = 5s},
  };
  for (const auto& reply : slow) {
    answerWith(reply);
    auto r = httpPost(url(), {}, "{}", {.timeout = 300ms});
    ASSERT_FALSE(r);
    // Errors are prefixed with Post "<url>": followed by the cause.
    EXPECT_TRUE(r.error().message.starts_with("Post \"" + url() + "\": ")) << r.error().message;
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  }
}

// A 5000-byte body against a 1000-byte cap must fail, and the message must name the cap.
TEST_F(HttpPostTest, BodyBeyondTheCapIsAnError) {
  answerWith({.body = std::string(5000, 'x')});
  auto r = httpPost(url(), {}, "{}", {.maxBody = 1000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("body larger than 1000 bytes"), std::string::npos);
}

// A CR LF inside a value is refused before anything is sent, which the empty call list proves. The
// message names only the header, not its value.
TEST_F(HttpPostTest, RefusesHeaderValuesThatWouldSplitTheHeader) {
  auto r = httpPost(url(), {"Authorization: Bearer a\r\nX-Injected: 1"}, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Post \"" + url() + "\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(service.calls().empty());
}

// With another test CA as the only trusted file, the fake's certificate chain cannot verify.
TEST_F(HttpPostTest, TrustsOnlyTheConfiguredCertificates) {
  testing::FakeService stranger;  // another test CA
  env.set("SSL_CERT_FILE", stranger.caFile().c_str());
  auto r = httpPost(url(), {}, "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;

  // A hashed certificate folder serves as well.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-ca-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  FILE* in = std::fopen(service.caFile().c_str(), "r");
  X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  char name[16];
  // The folder lookup finds a certificate by its subject-name hash, written as 8 hex digits plus
  // ".0". That is 10 characters plus the terminator, so it fits in name[16].
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(service.caFile(), dir / name);
  // SSL_CERT_FILE still points at the stranger's CA, so a success here can only come from the
  // folder.
  env.set("SSL_CERT_FILE", stranger.caFile().c_str());
  env.set("SSL_CERT_DIR", dir.c_str());
  auto viaDir = httpPost(url(), {}, "{}");
  // The folder is removed before the assertion, so a failure does not leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(viaDir) << viaDir.error().message;
}

}  // namespace
}  // namespace qm
