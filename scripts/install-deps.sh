#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and nothing else.
# Safe to run again: it asks apt only for what is missing.
set -euo pipefail

packages=(
    build-essential cmake pkgconf git
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev
    libsimpleini-dev libicu-dev
    libzip-dev zlib1g-dev
    libcurl4-openssl-dev
    # The TLS client port; its tests make their certificates with the openssl program.
    libssl-dev
    # The MQTT publisher plug-in; its tests start a broker of their own (openssl makes the
    # certificates of its TLS test).
    libmosquitto-dev mosquitto openssl
    libxlsxwriter-dev python3-openpyxl python3-xlsxwriter python3-xlwt
    # The workbook reader links liborcus's style model, which links libixion.
    liborcus-dev libixion-dev libfreexl-dev
    qt6-base-dev qt6-charts-dev xvfb xauth fonts-dejavu-core
    # Qt's own texts in Russian (qtbase_ru.qm), installed beside the programs.
    qt6-translations-l10n
    # Qt Charts' CMake package needs Qt OpenGL's, which qt6-charts-dev does not pull in.
    libqt6opengl6-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
