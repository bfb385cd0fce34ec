// Provider stream events turned into chat.completion.chunk events, against
// the providers' recorded event sequences.
#include <gtest/gtest.h>

#include "core/relay/anthropic_adaptor.h"
#include "core/relay/gemini_adaptor.h"
#include "core/relay/tests/served_model.h"
#include "testing/fake_provider.h"

namespace qm::relay {
namespace {

using test::dataOf;
using testing::FakeUsage;

// Builds the exact JSON text expected for a content delta, so the checks compare bytes: key order
// and spacing must match the adaptors' output.
std::string contentChunk(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text +
         R"("},"index":0}],"object":"chat.completion.chunk"})";
}
// The chunk expected for events that carry no text; its delta is an empty object, unlike Gemini's
// text-less lines, which give empty content.
const std::string kEmptyChunk =
    R"({"choices":[{"delta":{},"index":0}],"object":"chat.completion.chunk"})";

// Of the eight events only the two text deltas give content; the counts must end with the input
// and cache-read tokens of FakeUsage and its output tokens.
TEST(AnthropicStream, OneChunkPerEventWithUsageFromStartAndLastDelta) {
  auto events = dataOf(testing::anthropicStreamText({"Hel", "lo <&>"}, FakeUsage{25, 15, 4}));
  ASSERT_EQ(events.size(), 8u);  // start, block start, ping, 2 deltas, block stop, delta, stop
  AnthropicStreamCounts counts;
  std::vector<std::string> chunks;
  for (const auto& e : events) chunks.push_back(*anthropicChunk(e, counts));
  EXPECT_EQ(chunks[3], contentChunk("Hel"));
  EXPECT_EQ(chunks[4], contentChunk("lo \\u003c\\u0026\\u003e"));
  for (size_t i : {0, 1, 2, 5, 6, 7}) EXPECT_EQ(chunks[i], kEmptyChunk) << i;
  EXPECT_EQ(counts.input, 25);
  EXPECT_EQ(counts.output, 15);
  EXPECT_EQ(counts.cacheRead, 4);
}

TEST(AnthropicStream, UndecodableEventsAreSkipped) {
  AnthropicStreamCounts counts;
  // Broken JSON, a non-object, and objects with a field of the wrong type all yield no chunk.
  for (std::string bad : {"{not json", R"({"type":5})", R"({"delta":{"text":7}})",
                          R"({"usage":{"output_tokens":"9"}})", "[]"})
    EXPECT_FALSE(anthropicChunk(bad, counts)) << bad;
  // None of the rejected events may leave a partial count behind.
  EXPECT_EQ(counts.output, 0);
  // An error event decodes: it is relayed as an empty chunk.
  EXPECT_EQ(*anthropicChunk(R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})",
                            counts),
            kEmptyChunk);
}

// Every data line becomes a content chunk, including the final usage-only line with empty content;
// the third usage value, 30, is 10 + 20.
TEST(GeminiStream, EveryDataLineIsAChunkAndTheLastUsageWins) {
  auto events = dataOf(testing::geminiStreamText({"Hi", " there"}, FakeUsage{10, 20, 0}));
  Usage usage;
  std::vector<std::string> chunks;
  for (const auto& e : events) chunks.push_back(geminiChunk(e, usage));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], contentChunk("Hi"));
  EXPECT_EQ(chunks[1], contentChunk(" there"));
  EXPECT_EQ(chunks[2], contentChunk(""));
  EXPECT_EQ(usage, (Usage{10, 20, 30, {0}}));
}

// Unlike the Anthropic path, no line is dropped: a broken or mistyped line still gives an empty
// content chunk.
TEST(GeminiStream, AnUndecodableLineIsAnEmptyChunkAndKeepsTheUsage) {
  Usage usage{1, 2, 3, {4}};
  EXPECT_EQ(geminiChunk("{broken", usage), contentChunk(""));
  EXPECT_EQ(
      geminiChunk(
          R"({"candidates":[{"content":{"parts":[{"text":1}]}}],"usageMetadata":{"promptTokenCount":9}})",
          usage),
      contentChunk(""));
  EXPECT_EQ(usage, (Usage{1, 2, 3, {4}}));
  // Partial usage replaces all four counts.
  geminiChunk(R"({"usageMetadata":{"promptTokenCount":9}})", usage);
  // The other counts drop to zero rather than keeping 2, 3 and 4.
  EXPECT_EQ(usage, (Usage{9, 0, 0, {0}}));
}

}  // namespace
}  // namespace qm::relay
