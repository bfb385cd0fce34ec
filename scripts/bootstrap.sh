#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-format
  # core libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  nginx-light openssl curl python3
  # the Go test gateway (hashicorp/yamux)
  golang-go golang-github-hashicorp-yamux-dev
  # the desktop program: GTK 4, WebKitGTK 6.0, resources and icons
  libgtk-4-dev libwebkitgtk-6.0-dev libglib2.0-bin libglib2.0-dev-bin librsvg2-bin
  desktop-file-utils xdg-utils imagemagick
  # its tests: a desktop of their own, a session bus, WebDriver
  xvfb xauth dbus-bin dbus-daemon webkit2gtk-driver
)
# The page is built with Node (frontend/); any Node 18 or later will do.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"

# Node packages, exactly as locked, installed again only when a lock changed:
# the page (Vite, React, Vitest) and the official openai client that the
# local proxies' tests use.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in "$root/frontend" "$root/testing/openai_client"; do
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  fi
done
