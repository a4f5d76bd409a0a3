#!/usr/bin/env bash
# The .deb package of the installation folder, and a check of what it holds.
# Usage: scripts/package-deb.sh [BUILD_DIR]
#   Without BUILD_DIR: a RelWithDebInfo build without the tests (and so without their test
#   faults) in build/package, then the package. With BUILD_DIR: the package of that existing
#   build, e.g. to check the packaging quickly (a sanitizer build packs slowly: minutes).
# The package: /opt/vexa with the programs, language files and images, the service unit in
# /lib/systemd/system, the library dependencies from dpkg-shlibdeps (build-essential).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${1:-}
if [ -z "$build" ]; then
    scripts/install-deps.sh
    build=build/package
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF
    cmake --build "$build" -j"$(nproc)"
fi
build=$(cd "$build" && pwd)
rm -f "$build"/vexa-server_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/vexa-server_*.deb)
listing=$(dpkg-deb -c "$deb")
for f in ./opt/vexa/VexaServer ./opt/vexa/Language/Russian.lng ./opt/vexa/Language/English.lng \
    ./opt/vexa/systemd/vexa-server.service ./opt/vexa/systemd/vexa-server-owner.sh \
    ./lib/systemd/system/vexa-server.service; do
    grep -q " $f\$" <<<"$listing" || { echo "missing from the package: $f"; exit 1; }
done
# Settings are the operator's: written by the package's script, never owned by the package.
if grep -q "confign.ini" <<<"$listing"; then
    echo "the package must not own confign.ini"
    exit 1
fi
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/vexa-server.service)
grep -qxF 'ExecStart="/opt/vexa/VexaServer" --headless --home "/opt/vexa"' <<<"$unit" ||
    { echo "the packaged unit does not start /opt/vexa/VexaServer"; exit 1; }
# The service runs as the account the package's script makes.
grep -qxF "User=vexa" <<<"$unit" || { echo "the packaged unit does not run as vexa"; exit 1; }
postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst)
grep -q "adduser .*--system" <<<"$postinst" || { echo "postinst makes no account"; exit 1; }
grep -q "vexa-server-owner.sh" <<<"$postinst" ||
    { echo "postinst does not give the account its files"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "adduser" <<<"$depends" || { echo "the package does not depend on adduser"; exit 1; }
grep -q "libc6" <<<"$depends" || { echo "no library dependencies in the package"; exit 1; }
# The TLS client port links OpenSSL.
grep -q "libssl3" <<<"$depends" || { echo "the package does not depend on libssl3"; exit 1; }
echo "Package: $deb"
echo "Depends: $depends"
