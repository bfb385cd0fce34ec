#!/usr/bin/env bash
# Installs everything, builds the desktop program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quillmere
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop here (neither DISPLAY nor WAYLAND_DISPLAY is set). Run it under" >&2
  echo "xvfb-run, or use the headless host: ninja -C build quillmere-headless" >&2
  exit 1
fi
exec ./build/shell/quillmere "$@"
