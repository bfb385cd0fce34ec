// The per-user configuration folder that holds "auth.json" and
// "model_backends.json": $XDG_CONFIG_HOME when set and absolute, else
// $HOME/.config; when neither yields a folder, $TMPDIR when non-empty, else
// /tmp; then the sub-folder "quillmere".
#pragma once

#include <string>

namespace qm {

// The folder, worked out from the environment now. Nothing is created.
std::string configDir();

// The path of `name` inside the folder. Creates the folder and its parents
// (0700) on the way; a failure to create it is ignored, so the file operation
// that follows fails on its own.
std::string configFilePath(const std::string& name);

}  // namespace qm
