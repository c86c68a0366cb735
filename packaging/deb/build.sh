#!/usr/bin/env bash
# make deb: the package of the program, built with dpkg-deb from
# cmake --install into a staging root, with the files of this folder.
# Usage: build.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/packaging/deb"
BUILD="$(cd "$1" && pwd)"
OUT="$2"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

VERSION="$(sed -n 's/.*kIsleVersion = "\(.*\)";/\1/p' "$ROOT/src/runtime/Program.h")"
[ -n "$VERSION" ] || { echo "deb: no version in src/runtime/Program.h"; exit 1; }

STAGE="$BUILD/deb/isle"
rm -rf "$STAGE"
mkdir -p "$STAGE"
DESTDIR="$STAGE" cmake --install "$BUILD" --prefix /usr >/dev/null
strip --strip-unneeded "$STAGE/usr/bin/isle"

install -D -m 0644 "$ROOT/packaging/config.json" "$STAGE/etc/isle/config.json"
install -D -m 0644 "$ROOT/packaging/isle.service" "$STAGE/lib/systemd/system/isle.service"
install -D -m 0644 "$ROOT/README.md" "$STAGE/usr/share/doc/isle/README.md"
mkdir -p "$STAGE/var/lib/isle" "$STAGE/var/log/isle"

# Every library the program and the bundled engine need must come from a
# package that Depends names, or be bundled.
more=""
needed="$(objdump -p "$STAGE/usr/bin/isle" "$STAGE/usr/lib/isle/"*.so* | awk '$1 == "NEEDED" { print $2 }' | sort -u)"
if grep -qx 'libseccomp.so.2' <<<"$needed"; then more=", libseccomp2 (>= 2.5)"; fi
depends="$(sed -n 's/^Depends: //p' "$HERE/control" | sed "s/@MORE_DEPENDS@/$more/")"
for library in $needed; do
    [ -e "$STAGE/usr/lib/isle/$library" ] && continue
    owner=""
    for path in $(ldconfig -p | awk -v l="$library" '$1 == l && /x86-64/ { print $NF }'); do
        for candidate in "$path" "$(readlink -f "$path")"; do
            [ -n "$owner" ] || owner="$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 || true)"
        done
    done
    [ -n "$owner" ] || { echo "deb: no package holds $library"; exit 1; }
    tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF "$owner" ||
        { echo "deb: Depends lacks $owner (for $library)"; exit 1; }
done

mkdir -p "$STAGE/DEBIAN"
size="$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)"
sed -e "s/@VERSION@/$VERSION/" -e "s/@SIZE@/$size/" -e "s/@MORE_DEPENDS@/$more/" \
    "$HERE/control" >"$STAGE/DEBIAN/control"
install -m 0644 "$HERE/conffiles" "$STAGE/DEBIAN/conffiles"
for script in postinst prerm postrm; do
    install -m 0755 "$HERE/$script" "$STAGE/DEBIAN/$script"
done

# Owned by root whoever builds it; the service's folders get their owner
# in postinst.
dpkg-deb --root-owner-group --build "$STAGE" "$OUT/isle_${VERSION}_amd64.deb" >/dev/null
echo "deb: $OUT/isle_${VERSION}_amd64.deb"
