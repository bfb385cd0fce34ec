#!/usr/bin/env bash
# Installs everything, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quillmere-headless
exec ./build/headless/quillmere-headless "$@"
