/*
 * Table-driven tests of routeSecondLaunch and routeURLActivation. A Recorder hands out targets
 * that log each route in order, and each case's list is compared against that log, so both which
 * routes ran and how many are checked.
 */
#include "shell/launch_routing.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

// What the routes did, in order: "show" or "callback <url>".
struct Recorder {
  std::vector<std::string> seen;
  // Both lambdas capture this, so the Recorder has to outlive the targets; in each test it lives
  // on the stack for the whole call.
  LaunchTargets targets() {
    return {.showWindow = [this] { seen.push_back("show"); },
            .handleAuthCallback =
                [this](const std::string& url) { seen.push_back("callback " + url); }};
  }
};

struct SecondLaunchCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> seen;
};

class SecondLaunch : public ::testing::TestWithParam<SecondLaunchCase> {};

TEST_P(SecondLaunch, Routes) {
  Recorder r;
  routeSecondLaunch(GetParam().args, r.targets());
  // An empty expected list means neither target ran.
  EXPECT_EQ(r.seen, GetParam().seen);
}

const char kCallback[] = "orrelin-quillmere://callback?access_token=t&state=s";

// The cases pin down the scan: arguments run in order, ones not ours are skipped, and the first
// that routes ends it. The scheme of a launch match ignores case, but the host must be exactly
// "launch" or "lanch", otherwise the argument counts as a callback. The callback prefix itself
// must match exactly, so a capitalised callback routes nowhere.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondLaunch,
    ::testing::Values(
        SecondLaunchCase{"LaunchShowsTheWindow", {"orrelin-quillmere://launch"}, {"show"}},
        SecondLaunchCase{"MisspelledLaunchToo", {"orrelin-quillmere://lanch/x"}, {"show"}},
        SecondLaunchCase{"LaunchInCapitalsOfTheScheme", {"ORRELIN-QUILLMERE://launch"}, {"show"}},
        SecondLaunchCase{"CallbackAfterAnUnrelatedArgument",
                         {"--verbose", kCallback},
                         {std::string("callback ") + kCallback}},
        SecondLaunchCase{"OnlyTheFirstOfTwoCallbacks",
                         {kCallback, "orrelin-quillmere://callback?access_token=other"},
                         {std::string("callback ") + kCallback}},
        SecondLaunchCase{"LaunchEndsTheScan", {"orrelin-quillmere://launch", kCallback}, {"show"}},
        SecondLaunchCase{"CallbackEndsTheScan",
                         {kCallback, "orrelin-quillmere://launch"},
                         {std::string("callback ") + kCallback}},
        // With a port the host is no longer "launch", but the prefix matches.
        SecondLaunchCase{"LaunchWithAPortIsACallback",
                         {"orrelin-quillmere://launch:80"},
                         {"callback orrelin-quillmere://launch:80"}},
        // The callback prefix is byte for byte.
        SecondLaunchCase{
            "CallbackPrefixIsCaseSensitive", {"ORRELIN-QUILLMERE://callback?access_token=t"}, {}},
        SecondLaunchCase{"NoArguments", {}, {}},
        SecondLaunchCase{"NothingOfOurs", {"https://launch", "launch", "--automation"}, {}},
        SecondLaunchCase{"HostInCapitalsIsACallback",
                         {"orrelin-quillmere://LAUNCH"},
                         {"callback orrelin-quillmere://LAUNCH"}}),
    [](const auto& param) { return param.param.name; });

struct ActivationCase {
  std::string name;
  std::string url;
  std::string seen;
};

class URLActivation : public ::testing::TestWithParam<ActivationCase> {};

// Unlike a second launch, activation always takes exactly one route: anything that is not a launch
// goes to the callback handler, even text that is not a URL.
TEST_P(URLActivation, Routes) {
  Recorder r;
  routeURLActivation(GetParam().url, r.targets());
  EXPECT_EQ(r.seen, std::vector<std::string>{GetParam().seen});
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLActivation,
    ::testing::Values(ActivationCase{"Launch", "orrelin-quillmere://launch", "show"},
                      ActivationCase{"Lanch", "orrelin-quillmere://lanch?x=1", "show"},
                      ActivationCase{"Callback", kCallback, std::string("callback ") + kCallback},
                      // Whatever its scheme: the callback reports what it cannot use.
                      ActivationCase{"OtherScheme", "https://example.test/",
                                     "callback https://example.test/"},
                      ActivationCase{"NotAURL", "not a url", "callback not a url"}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace qm::shell
