#!/usr/bin/env bash
# Redraws the grid pictures: the viewer's into resources/Images/Grid and the server grid's
# into resources/Images (both kept in the repository), and writes a review sheet of all of
# them, enlarged, to build/grid-icons-sheet.png. Run it after changing
# grid/icons/draw_grid_icons.cpp, look at the sheet, then commit the pictures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

buildDir=build/icons
cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF >/dev/null
cmake --build "$buildDir" -j"$(nproc)" --target vexa_draw_grid_icons
QT_QPA_PLATFORM=offscreen "$buildDir/grid/icons/vexa_draw_grid_icons" \
    resources/Images/Grid resources/Images build/grid-icons-sheet.png
