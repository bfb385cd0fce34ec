// Where URLs of our scheme go once they reach the running instance:
// a launch URL brings the window up, anything else is a login callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qm::shell {

struct LaunchTargets {
  std::function<void()> showWindow;
  std::function<void(const std::string& url)> handleAuthCallback;
};

// A second start's arguments (without the program name), in order: the
// first launch URL shows the window, the first argument that begins with
// "orrelin-quillmere://" (byte for byte) is a callback; either ends the scan.
// Anything else is skipped, so a start without such an argument does nothing.
void routeSecondLaunch(const std::vector<std::string>& args, const LaunchTargets& targets);

// A URL the running instance was asked to open: a launch URL shows the
// window, any other text goes to the login callback, whatever its scheme.
void routeURLActivation(const std::string& url, const LaunchTargets& targets);

}  // namespace qm::shell
