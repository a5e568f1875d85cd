// SPDX-License-Identifier: MIT
#include "screen/scan_line_painter.h"

#include <QLinearGradient>
#include <QPainter>

#include "theme/velmorant_theme.h"

namespace korvane {

ScanBand scanBandFor(double position, qreal height)
{
    // Position −1 puts the centre at the top, 1 at the bottom: height 200 and position 0 give
    // centre 100 and a band from 86 to 114. At the ends half the band lies outside the area.
    const qreal centre = height * (position + 1) / 2;
    return {centre - 14, centre + 14};
}

void ScanLinePainter::paint(QPainter &painter, QSizeF size) const
{
    const ScanBand band = scanBandFor(m_position, size.height());
    // Vertical gradient: transparent at both edges, alpha 0x44 at the centre line.
    QLinearGradient gradient(0, band.top, 0, band.bottom);
    gradient.setColorAt(0.0, QColor::fromRgba(withAlpha(colors::accentCyan, 0x00)));
    gradient.setColorAt(0.5, QColor::fromRgba(withAlpha(colors::accentCyan, 0x44)));
    gradient.setColorAt(1.0, QColor::fromRgba(withAlpha(colors::accentCyan, 0x00)));
    painter.fillRect(QRectF(0, band.top, size.width(), band.bottom - band.top), gradient);
}

} // namespace korvane
