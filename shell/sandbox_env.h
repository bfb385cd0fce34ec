// The web view runs without WebKit's sandbox unless the user decided
// otherwise: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS becomes "1" when unset or
// empty, and a value already present is left alone.
#pragma once

namespace qm::shell {

inline constexpr char kWebKitSandboxVariable[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Call before any thread starts: setenv is not safe against readers.
void disableWebKitSandboxUnlessSet();

}  // namespace qm::shell
