#include "core/app/launch_url.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

struct Case {
  const char* text;
  bool launch;
};

class IsLaunchURL : public ::testing::TestWithParam<Case> {};

TEST_P(IsLaunchURL, Answers) { EXPECT_EQ(isLaunchURL(GetParam().text), GetParam().launch); }

INSTANTIATE_TEST_SUITE_P(
    Table, IsLaunchURL,
    ::testing::Values(
        // Both spellings of the host, with anything after it.
        Case{"orrelin-quillmere://launch", true}, Case{"orrelin-quillmere://lanch", true},
        Case{"orrelin-quillmere://launch/", true},
        Case{"orrelin-quillmere://launch/some/path?x=1&y#frag", true},
        Case{"orrelin-quillmere://lanch?from=web", true},
        Case{"orrelin-quillmere://launch#top", true},
        Case{"orrelin-quillmere://launch/a b", true},  // browsers leave spaces as they are
        // The scheme in any letter case; the host exactly.
        Case{"ORRELIN-QUILLMERE://launch", true}, Case{"Orrelin-Quillmere://lanch", true},
        Case{"orrelin-quillmere://LAUNCH", false}, Case{"orrelin-quillmere://Lanch", false},
        // User information is not part of the host; a port is.
        Case{"orrelin-quillmere://user:pw@launch", true},
        Case{"orrelin-quillmere://launch:8080", false}, Case{"orrelin-quillmere://launch:", false},
        // Other hosts, schemes and shapes.
        Case{"orrelin-quillmere://callback?access_token=t&state=s", false},
        Case{"orrelin-quillmere://launcher", false}, Case{"orrelin-quillmere://", false},
        Case{"orrelin-quillmere:launch", false}, Case{"orrelin-quillmere:/launch", false},
        Case{"orrelin-quillmere:///launch", false}, Case{"https://launch", false},
        Case{"orrelin-quillmere2://launch", false}, Case{"launch", false}, Case{"", false},
        Case{"orrelin-quillmere://l%61unch", false},
        // Not URLs at all.
        Case{"orrelin-quillmere://launch\n", false}, Case{"orrelin-quillmere://launch/%zz", false},
        Case{"orrelin-quillmere://launch#%4", false}, Case{"orrelin-quillmere://la unch", false},
        Case{"orrelin-quillmere://[launch]", false}, Case{"://launch", false},
        Case{"1orrelin-quillmere://launch", false}));

}  // namespace
}  // namespace qm::app
