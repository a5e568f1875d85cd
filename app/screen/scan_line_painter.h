// SPDX-License-Identifier: MIT
#pragma once

#include <QSizeF>

class QPainter;

namespace korvane {

/// Where the scan band lies in an area `height` high: 28 high, centred at h × (position + 1) / 2.
struct ScanBand
{
    qreal top;
    qreal bottom;
};
ScanBand scanBandFor(double position, qreal height);

/// Paints the scan band; repaints only when the position changed.
class ScanLinePainter final
{
public:
    explicit ScanLinePainter(double position) : m_position(position) {}
    void paint(QPainter &painter, QSizeF size) const;
    bool shouldRepaint(const ScanLinePainter &previous) const { return previous.m_position != m_position; }
    double position() const { return m_position; }

private:
    double m_position;
};

} // namespace korvane
