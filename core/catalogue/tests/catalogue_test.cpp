/*
 * Tests the catalogue from end to end: name splitting and trimming, modality bits, strict decoding
 * and shaping of answers, and fetchModels against a fake HTTPS service. record and answer build
 * service bodies. FetchTest gives each test a fresh fake service and captures its log lines.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/auth/graphql.h"
#include "core/catalogue/fetch.h"
#include "core/catalogue/model_info.h"
#include "core/catalogue/model_name.h"
#include "testing/env.h"
#include "testing/fake_service.h"
#include "testing/slog_capture.h"

namespace qm::catalogue {
namespace {

using namespace std::chrono_literals;

// One service record with the given name and modality bits.
std::string record(const std::string& nameJson, int64_t modalities = 1) {
  // Every member has the type decodeRecord expects, so only the name and the modality bits vary
  // between records.
  return R"({"name":)" + nameJson +
         R"(,"providerId":7,"providerType":2,"modelId":"m-1",)"
         R"("uri":"orrelin://m/1","inputModalities":)" +
         std::to_string(modalities) +
         R"(,"contextLength":128000,"inPrice":25000,"cachedPrice":1250,"outPrice":100000,)"
         R"("isActive":true,"createdAt":1714000000})";
}

std::string answer(const std::string& list) { return R"({"data":{"edge_models":[)" + list + "]}}"; }

TEST(ModelName, EveryPrefixOfTheTableSplitsItsName) {
  auto rows = providerPrefixes();
  // These checks hold the rules that let at most one prefix match: 21 rows, each with a single
  // colon at its end, and no duplicates.
  ASSERT_EQ(rows.size(), 21u);
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    EXPECT_TRUE(row.prefix.ends_with(":"));
    EXPECT_EQ(row.prefix.find(':'), row.prefix.size() - 1);
    EXPECT_TRUE(seen.insert(row.prefix).second);
    auto split = splitModelName(std::string(row.prefix) + "x");
    EXPECT_EQ(split.displayName, "x");
    EXPECT_EQ(split.providerName, row.name);
  }
}

// The cases cover case sensitivity, an empty rest, a colon outside the table, a bare provider word
// without a colon, and an empty name.
TEST(ModelName, SplitsOnlyAnExactPrefix) {
  struct Case {
    std::string name, display, provider;
  } cases[] = {
      {"openai:gpt-4o", "gpt-4o", "OpenAI"},
      {"OpenAI:gpt-4o", "OpenAI:gpt-4o", ""},
      {"yi:", "", "零一万物"},
      {"zhipu:glm-4", "glm-4", "智谱 AI"},
      {"openai: gpt", " gpt", "OpenAI"},  // the rest is not trimmed again
      {"llama3:8b", "llama3:8b", ""},
      {"openai", "openai", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto split = splitModelName(c.name);
    EXPECT_EQ(split.displayName, c.display) << c.name;
    EXPECT_EQ(split.providerName, c.provider) << c.name;
  }
}

TEST(ModelName, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace("  \t\nopenai:gpt \r\v\f"), "openai:gpt");
  // Ideographic space, no-break space, em space and next line are all trimmed, while the inner
  // space stays.
  EXPECT_EQ(trimSpace("\u3000\u00a0x y\u2003\u0085"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("é"), "é");
  // Malformed bytes at both ends decode to U+FFFD, so nothing is trimmed.
  EXPECT_EQ(trimSpace("\xc0\xa0x\xff"), "\xc0\xa0x\xff");  // stray bytes are not space
}

// 8|64 shows that an unknown bit is ignored beside a known one. 32 alone has no known bit and
// gives null.
TEST(Modalities, NamesTheKnownBitsInOrder) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    int64_t bits;
    Names names;
  } cases[] = {
      {3, Names({"Text", "Image"})},
      {17, Names({"Text", "Video"})},
      {31, Names({"Text", "Image", "File", "Audio", "Video"})},
      {8 | 64, Names({"Audio"})},
      {0, std::nullopt},
      {32, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(modalityNames(c.bits), c.names) << c.bits;
}

// The first record is padded and then split. The second has an upper-case prefix that matches
// nothing and modality 0. The third has an empty model part and only an unknown modality bit.
TEST(Catalogue, ShapesEachEntryForThePage) {
  auto models =
      decodeCatalogue(answer(record(R"("  openai:gpt-4o ")", 3) + "," +
                             record(R"("OPENAI:gpt-4o")", 0) + "," + record(R"("yi:")", 32)));
  ASSERT_TRUE(models) << models.error().message;
  ASSERT_EQ(models->size(), 3u);
  // Checks the full key order and that the integer prices print without a fraction.
  EXPECT_EQ(json::encode(toJson((*models)[0])),
            R"({"id":1,"name":"openai:gpt-4o","displayName":"gpt-4o","providerName":"OpenAI",)"
            R"("modelID":"m-1","owner":"","providerID":7,"inputModalities":["Text","Image"],)"
            R"("contextLength":128000,"inPrice":25000,"cachedPrice":1250,"outPrice":100000,)"
            R"("isActive":true,"createdAt":1714000000,"providerType":2,"uri":"orrelin://m/1",)"
            R"("apiKeys":null})");
  const auto& second = (*models)[1];
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(second.DisplayName, "OPENAI:gpt-4o");
  EXPECT_EQ(second.ProviderName, "");
  EXPECT_FALSE(second.InputModalities);
  const auto& third = (*models)[2];
  EXPECT_EQ(third.ID, 3);
  EXPECT_EQ(third.DisplayName, "");
  EXPECT_EQ(third.ProviderName, "零一万物");
  EXPECT_EQ(toJson(third)["inputModalities"], nullptr);
}

// Null, missing and empty levels give empty lists, and unknown members are ignored. Any wrong type
// rejects the answer, as do a float even with a zero fraction, a value one past the int64 maximum,
// and trailing text.
TEST(Catalogue, DecodesStrictly) {
  struct Case {
    std::string body;
    std::optional<size_t> size;  // nothing: undecodable
  } cases[] = {
      {answer(""), 0},
      {R"({"data":{"edge_models":null}})", 0},
      {R"({"data":null})", 0},
      {R"({})", 0},
      {R"({"data":{"edge_models":[{}]}})", 1},
      {R"({"data":{"edge_models":[{"name":"x","extra":{"y":[1.5]}}]},"errors":[]})", 1},
      {answer(record(R"("a")") + "," + record(R"("b")")), 2},
      {R"({"data":{"edge_models":[{"inPrice":2.5}]}})", std::nullopt},
      {R"({"data":{"edge_models":[{"inPrice":25000.0}]}})", std::nullopt},
      {R"({"data":{"edge_models":[{"createdAt":"2024-01-01"}]}})", std::nullopt},
      {R"({"data":{"edge_models":[{"name":42}]}})", std::nullopt},
      {R"({"data":{"edge_models":[{"isActive":1}]}})", std::nullopt},
      {R"({"data":{"edge_models":[{"contextLength":9223372036854775808}]}})", std::nullopt},
      {R"({"data":{"edge_models":[7]}})", std::nullopt},
      {R"({"data":{"edge_models":{}}})", std::nullopt},
      {R"({"data":"none"})", std::nullopt},
      {R"({"data":{"edge_models":[]}} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto models = decodeCatalogue(c.body);
    // Decoding must succeed exactly when a size is expected, and the size is compared only in that
    // case.
    EXPECT_EQ(models.ok(), c.size.has_value()) << c.body;
    if (models && c.size) {
      EXPECT_EQ(models->size(), *c.size) << c.body;
    }
  }
}

class FetchTest : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE at the fake service's CA file so the HTTPS post can verify it. Members
  // are built before this body runs, so service already exists, and env is destroyed before
  // service.
  FetchTest() { env.set("SSL_CERT_FILE", service.caFile().c_str()); }
  std::string endpoint() const { return auth::graphqlEndpoint(service.baseURL()); }
  testing::FakeService service;
  testing::ScopedEnv env;
  testing::SlogCapture slogs;
};

// Besides the headers and the shape of the query, an empty log on success shows that nothing, the
// token included, is written out.
TEST_F(FetchTest, SendsTheTokenAsBearerAndAFixedDocument) {
  service.acceptToken("tok");
  service.setModels("[" + record(R"("meta:llama")") + "]");
  auto models = fetchModels(endpoint(), "tok", 5s);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].ProviderName, "Meta");
  auto call = service.calls().at(0);
  EXPECT_EQ(call.authorization, "Bearer tok");
  EXPECT_EQ(call.contentType, "application/json");
  ASSERT_TRUE(call.operation);
  EXPECT_EQ(call.operation->type, "query");
  EXPECT_EQ(call.field(), "edge_models");
  EXPECT_TRUE(call.operation->args.empty());
  EXPECT_EQ(call.operation->selection,
            "name providerId providerType modelId uri inputModalities contextLength inPrice "
            "cachedPrice outPrice isActive createdAt");
  EXPECT_TRUE(slogs.lines().empty());
}

TEST_F(FetchTest, FailuresGiveNothingAndOneErrorLine) {
  // 299 ASCII bytes then "é": the excerpt ends inside the character.
  std::string longBody = std::string(299, 'e') + "é and more";
  struct Case {
    testing::FakeReply reply;
    std::string line;
  } cases[] = {
      {{.status = 500, .body = "internal trouble"}, "GetModels HTTP 500: internal trouble"},
      {{.status = 503, .body = longBody}, "GetModels HTTP 503: " + longBody.substr(0, 300)},
      {{.body = R"({"data":{"edge_models":[{"inPrice":2.5}]}})"},
       R"(GetModels parse error: member "inPrice": expected an integer, body: {"data":{"edge_models":[{"inPrice":2.5}]}})"},
      {{.body = longBody}, "GetModels parse error: invalid JSON"},
  };
  for (const auto& c : cases) {
    // Lines are cleared for each case so that each failure is counted on its own.
    auto& lines = slogs;
    lines.clear();
    // Each case scripts one fixed reply for any incoming call.
    service.setScript([reply = c.reply](const testing::GqlCall&) { return reply; });
    EXPECT_FALSE(fetchModels(endpoint(), "tok", 5s));
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].level, slog::Level::Error);
    EXPECT_TRUE(lines.lines()[0].message.starts_with(c.line)) << lines.lines()[0].message;
    // Only the non-JSON body with the default status reaches the parse branch, whose line ends
    // with the 300-byte excerpt.
    if (c.reply.body == longBody && c.reply.status == 200) {
      EXPECT_TRUE(lines.lines()[0].message.ends_with(", body: " + longBody.substr(0, 300)));
    }
  }
}

TEST_F(FetchTest, UnbuildableRequestAndFailedExchangeAreTold) {
  // A string that is not an absolute URI fails before any request is made.
  EXPECT_FALSE(fetchModels("not a url", "tok", 5s));
  EXPECT_TRUE(slogs.contains(slog::Level::Error, "GetModels request error: "));
  // A newline in the token makes httpPost fail, so the error comes from the exchange step.
  EXPECT_FALSE(fetchModels(endpoint(), "tok\nX-Evil: 1", 5s));
  EXPECT_TRUE(slogs.contains(slog::Level::Error, "GetModels fetch error: Post \"" + endpoint()));
  // Neither attempt reaches the fake service.
  EXPECT_TRUE(service.calls().empty());
}

}  // namespace
}  // namespace qm::catalogue
