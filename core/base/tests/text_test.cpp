/*
 * Tests the text helpers: durationText, which writes a duration with units; format, which fills
 * %d, %w, %v, %s and %% in order; and log lines sent to a replaceable sink with a timestamp and
 * source position.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/text.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

// Below a second, a duration uses one unit with a fraction, for example 1500ns gives 1.5µs. From a
// minute up, every smaller unit is shown even when it is zero, so 123500ms gives 2m3.5s and 60s
// gives 1m0s.
TEST(DurationText, WritesShortestFormWithUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {999ns, "999ns"},       {1500ns, "1.5µs"},      {250ms, "250ms"},
      {1500us, "1.5ms"},   {1s, "1s"},             {1500ms, "1.5s"},       {2s, "2s"},
      {60s, "1m0s"},       {123500ms, "2m3.5s"},   {3600s, "1h0m0s"},      {3725s, "1h2m5s"},
      {-1500ms, "-1.5s"},  {1001ms, "1.001s"},     {32s, "32s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

// %w writes an Error's message, and %v writes a bool as false and a duration through durationText.
TEST(Format, FillsVerbsInOrder) {
  Error cause{"connection refused"};
  EXPECT_EQ(format("failed to listen on port %d: %w", 19100, cause),
            "failed to listen on port 19100: connection refused");
  EXPECT_EQ(format("[AUTH] startup complete: loggedIn=%v", false),
            "[AUTH] startup complete: loggedIn=false");
  EXPECT_EQ(format("reconnecting in %v...", 60s), "reconnecting in 1m0s...");
  EXPECT_EQ(format("100%% of %s", std::string("x")), "100% of x");
  EXPECT_EQ(format("no verbs"), "no verbs");
}

// The sink is reset to nullptr after use. In the checked layout, 4 and 7 are the date slashes, 10
// is the space, and 13 and 16 are the time colons. The 15 characters from 19 are the space plus
// "text_test.cpp:".
TEST(Log, LineHasDateTimeFileAndLine) {
  std::string seen;
  log::setSink([&](std::string_view line) { seen = line; });
  QLOG("[PROXY] stopped %s", "m");
  log::setSink(nullptr);
  // 2026/12/15 05:26:06 text_test.cpp:40: [PROXY] stopped m
  ASSERT_GE(seen.size(), 20u);
  EXPECT_EQ(seen[4], '/');
  EXPECT_EQ(seen[7], '/');
  EXPECT_EQ(seen[10], ' ');
  EXPECT_EQ(seen[13], ':');
  EXPECT_EQ(seen[16], ':');
  EXPECT_EQ(seen.substr(19, 15), " text_test.cpp:");
  EXPECT_TRUE(seen.ends_with(": [PROXY] stopped m\n")) << seen;
}

}  // namespace
}  // namespace qm
