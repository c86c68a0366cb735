#!/usr/bin/env bash
# Installs what the build needs and fetches the V8 library into deps/.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEPS="$ROOT/deps"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES="libuv1-dev liblmdb-dev libpq-dev libssl-dev libicu-dev libgtest-dev cmake ninja-build lmdb-utils \
libbrotli1 libc-ares2 libnghttp2-14 zlib1g g++ pkg-config python3-prometheus-client"

updated=0
apt_update() {
    if [ "$updated" = 0 ]; then
        $SUDO apt-get update -qq
        updated=1
    fi
}

missing=""
for p in $APT_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    if ! $SUDO apt-get install -y -qq --no-install-recommends $missing; then
        apt_update
        $SUDO apt-get install -y -qq --no-install-recommends $missing
    fi
fi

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
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
URL_PACKAGES="$ROOT/lib/url"
if ! cmp -s "$URL_PACKAGES/package-lock.json" "$URL_PACKAGES/node_modules/.isle-lock"; then
    (cd "$URL_PACKAGES" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$URL_PACKAGES/package-lock.json" "$URL_PACKAGES/node_modules/.isle-lock"
    echo "setup: URL library packages installed into $URL_PACKAGES/node_modules"
fi
