// SPDX-License-Identifier: MIT
#include "screen/overall_progress_bar.h"

#include <cmath>

#include <QLinearGradient>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include "screen/line_width.h"
#include "screen/shadow.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

// sizeHint and paintEvent share this font, so the height reserved for the label matches the text
// drawn.
QFont overallFont()
{
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 11, QFont::DemiBold, 1.4);
}

} // namespace

// Truncating rather than rounding means 0.999 shows "99%" and "100%" appears only from 1.0 up; a
// small negative value such as -0.005 gives -0.5, which truncates to "0%".
QString overallPercentText(double progress)
{
    return QString::number(static_cast<long long>(std::trunc(progress * 100))) + u'%';
}

// Progress outside 0–1 is clamped first: 1.3 on a bar 400 wide gives 400, and -0.2 gives 0.
qreal fillWidth(double progress, qreal width)
{
    return std::clamp(progress, 0.0, 1.0) * width;
}

bool shimmerVisible(double progress)
{
    return progress > 0.01 && progress < 0.99;
}

// Two gradient stops up to 0.9 and three above it; paintEvent spreads whatever count it gets
// evenly along the fill.
QList<QColor> fillColors(double progress)
{
    QList<QColor> result{QColor(colors::deepCyan), QColor(colors::accentCyan)};
    if (progress > 0.9)
        result.append(QColor(colors::signalGreen));
    return result;
}

OverallProgressBar::OverallProgressBar(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Genel ilerleme"));
    setMaximumWidth(maximumLineWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize OverallProgressBar::sizeHint() const
{
    // Label height rounded up, then a 6-pixel gap and the 6-pixel bar; minimumSizeHint keeps this
    // height but lets the width shrink to 0.
    return {maximumLineWidth, int(std::ceil(QFontMetricsF(overallFont()).height())) + 6 + 6};
}

QSize OverallProgressBar::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

double OverallProgressBar::percentShown() const
{
    return std::trunc(m_progress * 100);
}

QRectF OverallProgressBar::barRect() const
{
    // The bar is the widget's bottom 6 pixels: with a height of 26 it spans y 20 to 26.
    return {0, qreal(height() - 6), qreal(width()), 6};
}

QRectF OverallProgressBar::fillRect() const
{
    const QRectF bar = barRect();
    return {bar.left(), bar.top(), fillWidth(m_progress, bar.width()), bar.height()};
}

QRectF OverallProgressBar::shimmerRect() const
{
    const QRectF fill = fillRect();
    // The band is the right-hand 12% of the fill, so it travels with the fill's end: a fill 300
    // wide gives a band from 264 to 300.
    const qreal band = 0.12 * fill.width();
    return {fill.right() - band, fill.top(), band, fill.height()};
}

void OverallProgressBar::setValues(double progress, double shimmer)
{
    if (progress != m_progress) {
        // Both widths are taken before m_progress changes and compared in whole pixels: on a bar
        // 400 wide, 0.500 gives 200 and 0.501 gives 200.4, so glowChanged is not emitted.
        const bool glowMoves = qRound(fillWidth(progress, width())) != qRound(fillWidth(m_progress, width()));
        // Files found current move the progress in steps too small for the truncated label: then
        // only the bar is drawn again, not the text.
        const bool labelChanges = overallPercentText(progress) != overallPercentText(m_progress);
        m_progress = progress;
        // The shimmer is taken along with the progress; a full or bar-wide repaint already covers
        // the band.
        m_shimmer = shimmer;
        if (labelChanges)
            update();
        else
            update(barRect().toAlignedRect());
        if (glowMoves)
            emit glowChanged();
        return;
    }
    // Progress unchanged: only a new shimmer value can need a repaint.
    if (shimmer == m_shimmer)
        return;
    // The band's area is widened by a pixel on each side so its antialiased edges are repainted
    // too.
    m_shimmer = shimmer;
    // The shimmer lives inside the fill; nothing else on the bar changes with its clock.
    if (shimmerVisible(m_progress))
        update(shimmerRect().toAlignedRect().adjusted(-1, 0, 1, 0));
}

void OverallProgressBar::resizeEvent(QResizeEvent *)
{
    // A new size changes the fill's width and the bar's height position, so the glow's area moves.
    emit glowChanged();
}

void OverallProgressBar::ensureGlow(qreal ratio) const
{
    // The cached glow is keyed on the fill's rounded width and the device pixel ratio; m_glow,
    // m_glowOrigin and the base are mutable so the const glowRect and paintGlow can refresh them.
    const int width = qRound(fillRect().width());
    if (width == m_glowWidth && ratio == m_glowRatio)
        return;
    // The glow changes with the fill's width only, never with the shimmer clock. A wider fill's glow
    // has only more columns like its middle one, so a fill that grows by a pixel at a time (files
    // found current) costs a copy, not a blur.
    constexpr int stretchFrom = 48; // over twice the blur's reach and the corner
    const auto render = [ratio](int fill, QPointF *origin) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, fill, 6), 3, 3);
        return renderShadow(shape, 0, 10, QColor(colors::accentCyan), origin, ratio);
    };
    // Stretching inserts (width − stretchFrom) × ratio device columns, so it needs a whole ratio:
    // at width 200 and ratio 2 the 48-wide base gets 304 copies of its middle column. The base is
    // rendered again only when the ratio changes.
    if (width > stretchFrom && ratio == std::floor(ratio)) {
        if (m_glowBaseRatio != ratio) {
            m_glowBase = render(stretchFrom, &m_glowBaseOrigin);
            m_glowBaseRatio = ratio;
        }
        m_glow = stretchShadow(m_glowBase, (width - stretchFrom) * int(ratio));
        m_glowOrigin = m_glowBaseOrigin;
    } else {
        // Narrow fills and fractional ratios get a full render and blur.
        m_glow = render(width, &m_glowOrigin);
    }
    m_glowWidth = width;
    m_glowRatio = ratio;
}

QRect OverallProgressBar::glowRect() const
{
    // A fill that rounds to no pixels has no glow; paintGlow makes the same check.
    if (qRound(fillRect().width()) <= 0)
        return {};
    // Uses the ratio the glow was last painted at, or the widget's own before any paint, so the
    // rect reported matches the image paintGlow will draw.
    ensureGlow(m_glowRatio > 0 ? m_glowRatio : devicePixelRatioF());
    const QPointF at = fillRect().topLeft() + m_glowOrigin;
    return QRectF(at, m_glow.deviceIndependentSize()).toAlignedRect();
}

void OverallProgressBar::paintGlow(QPainter &painter) const
{
    if (qRound(fillRect().width()) <= 0)
        return;
    // The ratio comes from the device being painted on, which is what the glow image must match.
    ensureGlow(painter.paintEngine()->paintDevice()->devicePixelRatio());
    const qreal opacity = painter.opacity();
    // The glow is drawn at half the painter's current opacity, and that opacity is put back
    // afterwards for the caller.
    painter.setOpacity(opacity * 0.5);
    painter.drawImage(fillRect().topLeft() + m_glowOrigin, m_glow);
    painter.setOpacity(opacity);
}

void OverallProgressBar::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal labelHeight = QFontMetricsF(overallFont()).height();
    const QRectF label(0, 0, width(), labelHeight);
    // The label is drawn only when the damaged area reaches it, so the bar-only updates from
    // setValues skip the text.
    if (event->rect().intersects(label.toAlignedRect())) {
        painter.setFont(overallFont());
        painter.setPen(QColor(colors::accentCyan));
        painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter, overallPercentText(m_progress));
    }

    const QRectF bar = barRect();
    QPainterPath track;
    track.addRoundedRect(bar, 3, 3);
    // The empty track is painted even at zero progress, before the early return.
    painter.fillPath(track, QColor(colors::barTrack));

    const QRectF fill = fillRect();
    if (fill.width() <= 0)
        return;
    // The glow beneath the widget is hidden by the opaque track; over the track it shows.
    painter.save();
    // Clipping to the track keeps only the part of the glow lying over the bar.
    painter.setClipPath(track, Qt::IntersectClip);
    paintGlow(painter);
    painter.restore();

    const QList<QColor> colors = fillColors(m_progress);
    QLinearGradient gradient(fill.left(), 0, fill.right(), 0);
    // Evenly spaced stops: two colours sit at 0 and 1, three at 0, 0.5 and 1.
    for (qsizetype i = 0; i < colors.size(); ++i)
        gradient.setColorAt(double(i) / double(colors.size() - 1), colors[i]);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(fill, 3, 3);

    if (shimmerVisible(m_progress)) {
        const QRectF band = shimmerRect();
        QLinearGradient shine(band.left(), 0, band.right(), 0);
        shine.setColorAt(0.0, QColor::fromRgba(withAlpha(colors::white, 0)));
        // The band's middle reaches 40% white scaled by the shimmer value: 1.0 gives alpha 102,
        // 0.5 gives 51.
        shine.setColorAt(0.5, QColor::fromRgba(withAlpha(colors::white, qRound(255 * 0.4 * m_shimmer))));
        shine.setColorAt(1.0, QColor::fromRgba(withAlpha(colors::white, 0)));
        painter.setBrush(shine);
        painter.drawRoundedRect(band, 3, 3);
    }
}

} // namespace korvane
