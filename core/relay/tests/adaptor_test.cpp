// Which adaptor serves a provider, where it sends the request, and how the
// client's request becomes the provider's.
#include "core/relay/adaptor.h"

#include <gtest/gtest.h>

#include "core/proxies/model_proxy.h"
#include "core/relay/anthropic_adaptor.h"
#include "core/relay/gemini_adaptor.h"
#include "core/relay/openai_adaptor.h"

namespace qm::relay {
namespace {

TEST(AdaptorChoice, ByProviderNameAndType) {
  struct Case {
    std::string name;
    std::string adaptor;
  };
  // Names match exactly: only lowercase "anthropic" and "gemini" pick their adaptors; the
  // capitalised, empty and unknown names all fall back to openai.
  for (const auto& c : std::vector<Case>{{"anthropic", "anthropic"},
                                         {"gemini", "gemini"},
                                         {"openai", "openai"},
                                         {"local", "openai"},
                                         {"", "openai"},
                                         {"Anthropic", "openai"},
                                         {"mistral", "openai"}})
    EXPECT_EQ(GetAdaptorForProviderType(c.name).GetProviderName(), c.adaptor) << c.name;

  struct TypeCase {
    uint16_t type;
    std::string name;
  };
  // Types 1 to 3 name the three providers; 4, 7 and 65535 each give "local".
  for (const auto& c : std::vector<TypeCase>{{1, "openai"},
                                             {2, "anthropic"},
                                             {3, "gemini"},
                                             {4, "local"},
                                             {7, "local"},
                                             {65535, "local"}})
    EXPECT_EQ(proxies::providerName(c.type), c.name) << c.type;
}

TEST(OpenAIAdaptor, RequestURLJoinsBaseAndPathWithoutDoublingTheVersion) {
  struct Case {
    std::string base, path, url;
  };
  // Trailing slashes go before joining, and a base ending in the path's first segment drops it, as
  // in the first two cases. "/chat/completions" starts with "chat", not "v1", so it is appended as
  // is. An empty path returns the trimmed base. "/openai/v1" with "/v1/x" cuts to "/openai" and
  // then appends the path.
  const std::vector<Case> cases = {
      {"https://api.x.com/v1/", "/v1/chat/completions", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/v1", "/v1/chat/completions", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/v1", "/chat/completions", "https://api.x.com/v1/chat/completions"},
      {"https://api.x.com/v1", "/models", "https://api.x.com/v1/models"},
      {"http://127.0.0.1:8000", "/v1/chat/completions",
       "http://127.0.0.1:8000/v1/chat/completions"},
      {"https://api.x.com/v1///", "", "https://api.x.com/v1"},
      {"https://api.x.com/openai/v1", "/v1/x", "https://api.x.com/openai/v1/x"},
      // Only a whole segment counts: "v1" is not the end of "/apiv1".
      {"https://api.x.com/apiv1", "/v1/x", "https://api.x.com/apiv1/v1/x"},
      {"https://api.x.com/v1", "v1/x", "https://api.x.comv1/x"},
  };
  OpenAIAdaptor a;
  for (const auto& c : cases) {
    Meta m;
    m.BaseURL = c.base;
    m.RequestURLPath = c.path;
    EXPECT_EQ(*a.GetRequestURL(m), c.url) << c.base << " + " << c.path;
  }
}

TEST(ProviderURLs, AnthropicAndGemini) {
  Meta m;
  m.BaseURL = "https://api.anthropic.com/";
  m.OriginModelName = "gemini-2.0-flash";
  // The expected Anthropic URL is the base as configured followed by "/v1/messages", with no
  // trailing-slash trimming, hence the double slash.
  EXPECT_EQ(*AnthropicAdaptor().GetRequestURL(m), "https://api.anthropic.com//v1/messages");
  m.BaseURL = "https://g.example";
  // The Gemini URL names OriginModelName; IsStream switches the method to streamGenerateContent
  // with alt=sse.
  EXPECT_EQ(*GeminiAdaptor().GetRequestURL(m),
            "https://g.example/v1beta/models/gemini-2.0-flash:generateContent");
  m.IsStream = true;
  EXPECT_EQ(*GeminiAdaptor().GetRequestURL(m),
            "https://g.example/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse");
}

TEST(RequestConversion, Anthropic) {
  struct Case {
    std::string client, provider;
  };
  const std::vector<Case> cases = {
      // max_tokens defaults to 4096; no system, no stream member.
      {R"({"model":"c","messages":[{"role":"user","content":"hi"}],"temperature":0.3})",
       R"({"model":"c","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":4096})"},
      {R"({"model":"c","max_tokens":100,"stream":true,"messages":[{"role":"system","content":"be <brief>"},{"role":"user","content":"a&b"}]})",
       R"({"model":"c","messages":[{"role":"user","content":[{"type":"text","text":"a\u0026b"}]}],"system":"be \u003cbrief\u003e","max_tokens":100,"stream":true})"},
      // An empty system message vanishes; a later one keeps its place.
      {R"({"messages":[{"role":"system","content":""},{"role":"user","content":"q"},{"role":"system","content":"s1"},{"role":"system","content":"s2"}]})",
       R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"system","content":[{"type":"text","text":"s2"}]}],"system":"s1","max_tokens":4096})"},
      // Content as a list of parts reads as empty: a block without text.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"max_tokens":0})",
       R"({"model":"","messages":[{"role":"user","content":[{"type":"text"}]}],"max_tokens":4096})"},
      // Not JSON, or a mistyped member: whatever decodes.
      {"not json", R"({"model":"","messages":[],"max_tokens":4096})"},
      {R"({"model":"m","max_tokens":"9","messages":[{"role":"user","content":"ok"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"ok"}]}],"max_tokens":4096})"},
  };
  // Output is compared byte for byte, so member order is part of the contract.
  for (const auto& c : cases) EXPECT_EQ(anthropicRequestBody(c.client), c.provider) << c.client;
}

TEST(RequestConversion, Gemini) {
  const std::string safety =
      R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_NONE"}])";
  struct Case {
    std::string client, provider;
  };
  // Expected Gemini bodies ignore the model and send system and tool messages as "user" and
  // assistant messages as "model". Empty content becomes an empty part. temperature and max_tokens
  // map into generationConfig, and the same four safety categories at BLOCK_NONE come in every
  // case.
  const std::vector<Case> cases = {
      {R"({"model":"ignored","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"tool","content":""}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"s"}]},{"role":"user","parts":[{"text":"u"}]},{"role":"model","parts":[{"text":"a"}]},{"role":"user","parts":[{}]}],"generationConfig":{},)" +
           safety + "}"},
      {R"({"messages":[],"temperature":0.7,"max_tokens":256})",
       R"({"contents":[],"generationConfig":{"temperature":0.7,"maxOutputTokens":256},)" + safety +
           "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(geminiRequestBody(c.client), c.provider) << c.client;
}

TEST(RequestConversion, OpenAIStreamAsksForUsageKeepingNumbers) {
  struct Case {
    std::string client, provider;
  };
  // Members are re-emitted sorted by name, with stream_options inserted and digits beyond double
  // precision kept as written. An existing stream_options, an array or truncated JSON comes back
  // byte for byte, spacing included.
  const std::vector<Case> cases = {
      {R"({"stream":true,"seed":12345678901234567890,"temperature":0.10000000000000001,"model":"m"})",
       R"({"model":"m","seed":12345678901234567890,"stream":true,"stream_options":{"include_usage":true},"temperature":0.10000000000000001})"},
      // Already there, even null or false: byte for byte.
      {R"({"stream":true, "stream_options":null})", R"({"stream":true, "stream_options":null})"},
      {R"({"stream":true,"stream_options":{"include_usage":false}})",
       R"({"stream":true,"stream_options":{"include_usage":false}})"},
      {R"(["stream",true])", R"(["stream",true])"},
      {R"({"stream":true,)", R"({"stream":true,)"},
  };
  for (const auto& c : cases) EXPECT_EQ(withUsageRequested(c.client), c.provider) << c.client;
}

TEST(UsageView, TakesOnlyADecodableNonNullUsage) {
  struct Case {
    std::string doc;
    std::optional<Usage> usage;
  };
  // The second case shows member names matching in any letter case and missing counts left at 0.
  // Fractional or string counts, a top-level array and trailing text after the object each give no
  // usage.
  const std::vector<Case> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":17,"total_tokens":29,"prompt_tokens_details":{"cached_tokens":3}}})",
       Usage{12, 17, 29, {3}}},
      {R"({"Usage":{"PROMPT_TOKENS":1}})", Usage{1, 0, 0, {0}}},
      {R"({"usage":null})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"usage":{"prompt_tokens":1.5}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":"1"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"usage":{"prompt_tokens":1}} trailing)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usageOf(c.doc), c.usage) << c.doc;
  // A stream line is only decoded when it could name the member.
  EXPECT_FALSE(mayNameUsage(R"(data: {"choices":[{"delta":{"content":"hi"}}]})"));
  // These pass the filter: an upper-case name and a null usage, which usageOf then refuses.
  for (std::string line : {R"(data: {"usage":null})", R"(data: {"USAGE":{}})",
                           R"(data: {"usage":{"prompt_tokens":1}})"})
    EXPECT_TRUE(mayNameUsage(line)) << line;
  // A usage with only prompt_tokens decodes, with the other counts at 0.
  EXPECT_EQ(usageOf(R"({"usage":{"prompt_tokens":1}})"), (Usage{1, 0, 0, {0}}));
}

}  // namespace
}  // namespace qm::relay
