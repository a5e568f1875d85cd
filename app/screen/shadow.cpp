// SPDX-License-Identifier: MIT
#include "screen/shadow.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QPainter>
#include <QPainterPathStroker>
#include <QTransform>

namespace korvane {
namespace {

// One box blur pass over an 8-bit alpha plane, horizontally then vertically.
void boxBlur(std::vector<float> &plane, int width, int height, int radius)
{
    // A radius below 1 leaves the plane unchanged.
    if (radius < 1)
        return;
    // One scratch line, sized for the longer of the two passes, is reused by every row and column.
    std::vector<float> line(std::size_t(std::max(width, height)));
    const float scale = 1.0f / float(2 * radius + 1);
    // Sliding-window sum: each output is the mean of the 2·radius + 1 samples around it, and
    // samples beyond the ends count as zero, so edges fade out. Results go to the scratch line
    // first so the window keeps reading unblurred values.
    const auto pass = [&](int count, int length, auto at) {
        for (int c = 0; c < count; ++c) {
            float sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < length) ? at(c, i) : 0.0f;
            for (int i = 0; i < length; ++i) {
                line[std::size_t(i)] = sum * scale;
                const int out = i - radius;
                const int in = i + radius + 1;
                if (out >= 0)
                    sum -= at(c, out);
                if (in < length)
                    sum += at(c, in);
            }
            for (int i = 0; i < length; ++i)
                at(c, i) = line[std::size_t(i)];
        }
    };
    // Rows first, then columns, over the same plane.
    pass(height, width,
         [&](int y, int x) -> float & { return plane[std::size_t(y) * std::size_t(width) + std::size_t(x)]; });
    pass(width, height,
         [&](int x, int y) -> float & { return plane[std::size_t(y) * std::size_t(width) + std::size_t(x)]; });
}

} // namespace

QImage renderShadow(const QPainterPath &shape, qreal spread, qreal blurRadius, QColor color, QPointF *origin,
                    qreal ratio)
{
    // A blur radius r stands for a Gaussian of sigma 0.57735 r + 0.5; three box passes approximate it.
    const double sigma = (blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0.0) * ratio;
    // Room for three sigma of blur plus the spread and 2 pixels: blurRadius 10 at ratio 1 gives
    // sigma 6.2735, ceil(18.82) = 19, margin 21.
    const int margin = int(std::ceil(sigma * 3 + spread * ratio)) + 2;
    // Bounds are worked out in device pixels, the shape scaled by the ratio.
    const QRectF deviceShape = QTransform::fromScale(ratio, ratio).map(shape).boundingRect();
    const QRectF bounds = QRectF(deviceShape.topLeft(), deviceShape.size()).adjusted(-margin, -margin, margin, margin);
    const int width = int(std::ceil(bounds.width()));
    const int height = int(std::ceil(bounds.height()));

    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        // The painter maps shape coordinates into the mask: scaled by the ratio, then shifted so
        // the bounds start at 0,0.
        painter.translate(-bounds.topLeft());
        painter.scale(ratio, ratio);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawPath(shape);
        if (spread > 0) {
            QPainterPathStroker stroker;
            // A stroke twice the spread wide grows the outline by the spread on each side.
            stroker.setWidth(spread * 2);
            stroker.setJoinStyle(Qt::RoundJoin);
            painter.drawPath(stroker.createStroke(shape));
        }
    }

    std::vector<float> plane(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const uchar *row = mask.constScanLine(y);
        for (int x = 0; x < width; ++x)
            plane[std::size_t(y) * std::size_t(width) + std::size_t(x)] = row[x];
    }
    // Box width from sigma, sqrt(4σ² + 1): sigma 6.2735 gives 12.59, rounded to 13, so each of the
    // three passes uses radius 6.
    const int box = int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0)));
    for (int i = 0; i < 3; ++i)
        boxBlur(plane, width, height, box / 2);

    QImage shadow(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Blurred coverage is rounded and clamped to 0–255 and used as the alpha of the solid
            // colour.
            const int alpha
                = std::clamp(int(plane[std::size_t(y) * std::size_t(width) + std::size_t(x)] + 0.5f), 0, 255);
            row[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), alpha));
        }
    }
    // With the ratio set, the image's device-independent size is its pixel size divided by the
    // ratio, and the origin is given in the same logical units.
    shadow.setDevicePixelRatio(ratio);
    if (origin)
        *origin = bounds.topLeft() / ratio;
    return shadow;
}

// Columns left of the middle are copied, the middle column is repeated `extra` times, then the
// rest follows: 100 wide with extra 20 gives columns 0–49, twenty copies of 50, then 50–99, 120
// wide.
QImage stretchShadow(const QImage &shadow, int extra)
{
    const QImage argb = shadow.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int middle = argb.width() / 2;
    QImage wide(argb.width() + extra, argb.height(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *from = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        auto *to = reinterpret_cast<QRgb *>(wide.scanLine(y));
        std::copy(from, from + middle, to);
        std::fill(to + middle, to + middle + extra, from[middle]);
        std::copy(from + middle, from + argb.width(), to + middle + extra);
    }
    wide.setDevicePixelRatio(shadow.devicePixelRatio());
    return wide;
}

QRect opaqueBounds(const QImage &image)
{
    // Finds the smallest rectangle holding every pixel with nonzero alpha; a fully transparent
    // image gives a null QRect.
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

} // namespace korvane
