#include "shell/launch_routing.h"

#include "core/app/launch_url.h"

namespace qm::shell {

void routeSecondLaunch(const std::vector<std::string>& args, const LaunchTargets& targets) {
  for (const auto& arg : args) {
    if (app::isLaunchURL(arg)) {
      targets.showWindow();
      return;
    }
    // This test comes after isLaunchURL, so a launch URL that also carries the prefix still only
    // shows the window.
    if (arg.starts_with(app::kURLPrefix)) {
      targets.handleAuthCallback(arg);
      return;
    }
  }
}

// Unlike a second start, this routes the URL unconditionally, so text of any scheme reaches the
// login callback.
void routeURLActivation(const std::string& url, const LaunchTargets& targets) {
  if (app::isLaunchURL(url))
    targets.showWindow();
  else
    targets.handleAuthCallback(url);
}

}  // namespace qm::shell
