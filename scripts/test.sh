#!/usr/bin/env bash
# Fresh machine to every test: packages, an ASan+UBSan build with all tests, the
# installation folder check, a ThreadSanitizer build of the integration tests, a Release
# build (a user's build, compiled only), and a short bounded run of every fuzz target.
# Warnings are errors in every build here. Stops at the first failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
fuzzSeconds=${VEXA_FUZZ_SECONDS:-20}

scripts/install-deps.sh

echo "== ASan + UBSan build and tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVEXA_WERROR=ON \
    -DVEXA_SANITIZE="address;undefined"
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 300

echo "== installation folder"
rm -rf build/asan/install-check
cmake --install build/asan --prefix build/asan/install-check >/dev/null
for f in VexaServer VexaViewer VexaWorkbookReader confign.ini Language/Russian.lng Language/English.lng \
    Utilites/Setloom.so Utilites/Memloom.so Utilites/Language/Setloom_Russian.lng \
    Plugins/Pubrelay/Pubrelay.so; do
    [ -e "build/asan/install-check/$f" ] || { echo "missing from installation: $f"; exit 1; }
done
[ -d build/asan/install-check/Images ] || { echo "missing from installation: Images/"; exit 1; }
unit=build/asan/install-check/systemd/vexa-server.service
home=$(cd build/asan/install-check && pwd)
grep -qxF "ExecStart=\"$home/VexaServer\" --headless --home \"$home\"" "$unit" ||
    { echo "the service unit does not start this folder's server"; exit 1; }
# Its own account, given what the server writes before every start, and systemd's hardening
# with only this folder writable.
protectHome=yes
case "$home/" in /home/* | /root/* | /run/user/*) protectHome=read-only ;; esac
[ -x build/asan/install-check/systemd/vexa-server-owner.sh ] ||
    { echo "missing from installation: systemd/vexa-server-owner.sh"; exit 1; }
for line in "User=vexa" "Group=vexa" \
    "ExecStartPre=+\"$home/systemd/vexa-server-owner.sh\" \"$home\" vexa" \
    'ExecReload=/bin/kill -HUP $MAINPID' "NoNewPrivileges=yes" "ProtectSystem=strict" \
    "ReadWritePaths=\"$home\"" "ProtectHome=$protectHome" "PrivateTmp=yes"; do
    grep -qxF "$line" "$unit" || { echo "the service unit lacks: $line"; exit 1; }
done
# The unit's syntax, where systemd's own checker is there (it needs no running systemd).
if command -v systemd-analyze >/dev/null; then
    complaints=$(systemd-analyze verify "$unit" 2>&1 || true)
    [ -z "$complaints" ] || { echo "$complaints"; exit 1; }
fi
# The .deb package is built and checked by scripts/package-deb.sh (minutes: not here).

echo "== ThreadSanitizer build, integration tests"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVEXA_WERROR=ON -DVEXA_SANITIZE=thread
cmake --build build/tsan -j"$jobs" --target vexa_integration_tests VexaServer
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -L integration --timeout 300

echo "== Release build (optimisers warn about other things than a Debug build's compiler)"
cmake -S . -B build/release-check -DCMAKE_BUILD_TYPE=Release -DVEXA_WERROR=ON
cmake --build build/release-check -j"$jobs"

echo "== fuzz targets, ${fuzzSeconds}s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DVEXA_FUZZ=ON -DVEXA_WERROR=ON \
    -DVEXA_TESTS=OFF -DVEXA_SANITIZE="address;undefined"
cmake --build build/fuzz -j"$jobs"
for target in $(find build/fuzz/fuzz -mindepth 2 -maxdepth 2 -type f -executable | sort); do
    name=$(basename "$target")
    mkdir -p "build/fuzz/corpus/$name"
    seeds=()
    case "$name" in
        fuzz_language_file) seeds=(resources/Language tests/data/language) ;;
        fuzz_window_state) seeds=(tests/data/window_state) ;;
        fuzz_viewer_settings) seeds=(tests/data/viewer_settings) ;;
        fuzz_pubrelay_config) seeds=(tests/data/pubrelay) ;;
        fuzz_xlsx_reader | fuzz_ods_reader | fuzz_xls_reader | fuzz_xlsx_package)
            seeds=(tests/data/spreadsheets) ;;
    esac
    echo "-- $name"
    "$target" -max_total_time="$fuzzSeconds" -print_final_stats=0 "build/fuzz/corpus/$name" \
        "${seeds[@]}" 2>&1 | tail -n 2
done
echo "== all tests passed"
