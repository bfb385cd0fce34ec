/*
 * Checks parseProgramArgs: automation is turned on only by the exact argument "--automation", and
 * urls keeps, in their given order, the arguments that use the program's scheme.
 */
#include "shell/program_args.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

TEST(ProgramArgs, AutomationOnlyByItsFlag) {
  EXPECT_FALSE(parseProgramArgs({}).automation);
  EXPECT_FALSE(parseProgramArgs({"--automation=1", "automation", "-automation"}).automation);
  EXPECT_TRUE(parseProgramArgs({"orrelin-quillmere://launch", "--automation"}).automation);
}

TEST(ProgramArgs, KeepsURLsOfOurSchemeInOrder) {
  auto parsed = parseProgramArgs({"orrelin-quillmere://callback?a=1", "https://x.test/",
                                  "--automation", "Orrelin-Quillmere:launch", "file.txt",
                                  "orrelin-quillmere2://launch", "orrelin-quillmere"});
  EXPECT_EQ(parsed.urls, (std::vector<std::string>{"orrelin-quillmere://callback?a=1",
                                                   "Orrelin-Quillmere:launch"}));
}

}  // namespace
}  // namespace qm::shell
