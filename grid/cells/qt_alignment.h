// The Qt alignment of a cell alignment, for the Qt models of both grids. Header only: the
// cell library itself links no Qt.
#pragma once

#include "grid/cells/cell_text.h"

#include <QtGlobal>

namespace vexa {

inline Qt::Alignment QtAlignment(TCellAlign align) {
    switch (align) {
    case TCellAlign::Left:
        return Qt::AlignLeft | Qt::AlignVCenter;
    case TCellAlign::Right:
        return Qt::AlignRight | Qt::AlignVCenter;
    case TCellAlign::Centre:
        break;
    }
    return Qt::AlignCenter;
}

} // namespace vexa
