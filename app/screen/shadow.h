// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QPainterPath>

namespace korvane {

/// A soft shadow of `shape` (grown by `spread`), blurred like a toolkit's blur radius, in `color`
/// at full opacity; draw it with the opacity you need. `origin` receives where the image's top-left
/// corner sits relative to the shape's coordinates, in logical pixels. The image has `ratio` device
/// pixels per logical pixel. Expensive: render once per size and ratio and keep it.
QImage renderShadow(const QPainterPath &shape, qreal spread, qreal blurRadius, QColor color, QPointF *origin,
                    qreal ratio = 1.0);

/// `shadow` of a horizontal bar made wider by `extra` device pixels: its middle column repeated. Exact
/// where the blur does not reach across the middle of the bar, that is for a bar wider than about
/// twice its shadow's margin.
QImage stretchShadow(const QImage &shadow, int extra);

/// The smallest rectangle holding every pixel of `image` whose alpha is not zero (device pixels).
QRect opaqueBounds(const QImage &image);

} // namespace korvane
