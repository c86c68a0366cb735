#!/usr/bin/env bash
# Installs what the build and the tests need and fetches the V8 library into
# deps/. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEPS="$ROOT/deps"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# What the build needs (and the Python module host_observe.py reads the
# metrics with).
APT_PACKAGES="libuv1-dev libseccomp-dev liblmdb-dev libpq-dev libssl-dev libicu-dev libgtest-dev cmake ninja-build lmdb-utils \
libbrotli1 libc-ares2 libnghttp2-14 zlib1g g++ pkg-config python3-prometheus-client clang-format"

# The peers and tools the tests run: curl and openssl (socket, TLS and host
# tests), PostgreSQL, HAProxy, strace (task_spawner), testssl.sh
# (host_testssl), ss (host tests), systemd-analyze (host_cli) and, for make
# fuzz, clang with libFuzzer. The tests that need one still install it
# themselves when it is missing; installed here, they need not run apt-get
# while other tests run (and hold its lock).
TEST_PACKAGES="curl openssl postgresql haproxy strace testssl.sh iproute2 systemd clang libclang-rt-14-dev"
# Chromium (host_browser), with its recommended packages, as that test
# installs it.
BROWSER_PACKAGES="chromium"

export DEBIAN_FRONTEND=noninteractive
APT_INSTALL="apt-get install -y -qq -o DPkg::Lock::Timeout=300"

updated=0
apt_update() {
    if [ "$updated" = 0 ]; then
        $SUDO apt-get update -qq || true
        updated=1
    fi
}

# The packages of the list that are not installed.
missing_of() {
    local p missing=""
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $p"
        fi
    done
    echo "$missing"
}

# install [apt-get options...] -- packages...: installs them, after an
# update of the package lists if the first try fails; gives apt's status.
install() {
    local options=()
    while [ "$1" != "--" ]; do options+=("$1"); shift; done
    shift
    $SUDO $APT_INSTALL "${options[@]}" "$@" || { apt_update; $SUDO $APT_INSTALL "${options[@]}" "$@"; }
}

missing="$(missing_of $APT_PACKAGES)"
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    install --no-install-recommends -- $missing
fi

# Without these the build goes on; each test falls back on its own install.
missing="$(missing_of $TEST_PACKAGES)"
if [ -n "$missing" ]; then
    echo "setup: installing for the tests$missing"
    install --no-install-recommends -- $missing || echo "setup: could not install$missing"
fi
missing="$(missing_of $BROWSER_PACKAGES)"
if [ -n "$missing" ]; then
    echo "setup: installing for the tests$missing"
    install -- $missing || echo "setup: could not install$missing"
fi

# npm packages at the versions of DIR/package-lock.json, into
# DIR/node_modules (not Debian's, which bring Debian's Node.js); done again
# when the lock file changed. The build and the other tests go on without
# them.
npm_install() {
    local dir="$1" what="$2"
    if cmp -s "$dir/package-lock.json" "$dir/node_modules/.isle-lock.json" 2>/dev/null; then
        return
    fi
    if ! command -v npm >/dev/null; then
        echo "setup: npm not found; $what needs Node.js 20.19 or later with npm"
    elif (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
        cp "$dir/package-lock.json" "$dir/node_modules/.isle-lock.json"
        echo "setup: $what installed into ${dir#"$ROOT"/}/node_modules"
    else
        echo "setup: $what could not be installed"
    fi
}

# ESLint for make lint (tools/lint), and the packages the module tests load
# with require and import (tests/npm).
npm_install "$ROOT/tools/lint" "ESLint for make lint"
npm_install "$ROOT/tests/npm" "the npm packages of the module tests"

# V8 comes from Debian's Node.js library packages. They conflict with the
# machine's own Node.js, so they are unpacked rather than installed.
if [ ! -f "$DEPS/.complete" ] || [ ! -e "$DEPS/root/usr/lib/x86_64-linux-gnu/libnode.so.108" ]; then
    rm -rf "$DEPS"
    mkdir -p "$DEPS/debs"
    (
        cd "$DEPS/debs"
        if ! apt-get download libnode108 libnode-dev >/dev/null 2>&1; then
            apt_update
            apt-get download libnode108 libnode-dev
        fi
    )
    for deb in "$DEPS"/debs/*.deb; do
        dpkg-deb -x "$deb" "$DEPS/root"
    done
    touch "$DEPS/.complete"
    echo "setup: V8 unpacked into $DEPS/root"
fi

# The URL library's npm packages (the parser and the bundler), pinned by
# lib/url/package-lock.json, go into lib/url/node_modules; the build
# bundles them into build/lib/url.js. A copy of the lock file marks a
# finished install.
if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing nodejs npm"
    install --no-install-recommends -- nodejs npm
fi
URL_PACKAGES="$ROOT/lib/url"
if ! cmp -s "$URL_PACKAGES/package-lock.json" "$URL_PACKAGES/node_modules/.isle-lock"; then
    (cd "$URL_PACKAGES" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$URL_PACKAGES/package-lock.json" "$URL_PACKAGES/node_modules/.isle-lock"
    echo "setup: URL library packages installed into $URL_PACKAGES/node_modules"
fi
