// SPDX-License-Identifier: MIT
#include "progress_bars.h"

#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "shadow.h"
#include "velmorant_theme.h"

namespace korvane {
namespace {

QFont overallFont()
{
    // Label font shared by sizeHint and paintEvent, so reserved height and drawn text agree.
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 11, QFont::DemiBold, 1.4);
}

QFont fileFont()
{
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 10, QFont::Normal);
}

} // namespace

QString overallPercentText(double progress)
{
    return QString::number(static_cast<long long>(std::trunc(progress * 100))) + u'%';
}

QString filePercentText(double progress)
{
    // Two decimals always: 0.5 gives "Dosya İndirme: 50.00%".
    return QStringLiteral("Dosya İndirme: ") + QString::number(progress * 100, 'f', 2) + u'%';
}

double displayedFileProgress(double fileProgress)
{
    // 0, 1 and anything outside them show as 0, so a finished file shows an empty bar rather than
    // a full one.
    return fileProgress > 0.0 && fileProgress < 1.0 ? fileProgress : 0.0;
}

qreal fillWidth(double progress, qreal width)
{
    return std::clamp(progress, 0.0, 1.0) * width;
}

bool shimmerVisible(double progress)
{
    return progress > 0.01 && progress < 0.99;
}

QList<QColor> fillColors(double progress)
{
    QList<QColor> result{QColor(0xFF00B8CC), QColor(0xFF00E5FF)};
    if (progress > 0.9)
        result.append(QColor(0xFF69FF47));
    return result;
}

OverallProgressBar::OverallProgressBar(QWidget *parent) : QWidget(parent)
{
    // The widget is wider than the 480-pixel bar by glowMargin on each side (496 in all) so the
    // glow, drawn inside the widget, has room.
    setMaximumWidth(480 + 2 * glowMargin);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize OverallProgressBar::sizeHint() const
{
    const int label = QFontMetrics(overallFont()).height();
    // Label, a 6-pixel gap and the 6-pixel bar, plus glowMargin above and below.
    return {480 + 2 * glowMargin, label + 6 + 6 + 2 * glowMargin};
}

void OverallProgressBar::setValues(double progress, double shimmer)
{
    m_progress = progress;
    m_shimmer = shimmer;
    // Every call repaints the whole widget, even when neither value changed.
    update();
}

void OverallProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Label and bar are laid out inside the glow margins; only the glow uses the margin.
    const QRectF area = QRectF(rect()).adjusted(glowMargin, glowMargin, -glowMargin, -glowMargin);
    const qreal labelHeight = QFontMetricsF(overallFont()).height();
    painter.setFont(overallFont());
    painter.setPen(QColor(0xFF00E5FF));
    painter.drawText(QRectF(area.left(), area.top(), area.width(), labelHeight), Qt::AlignRight | Qt::AlignVCenter,
                     overallPercentText(m_progress));

    const QRectF bar(area.left(), area.top() + labelHeight + 6, area.width(), 6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF252C3D));
    painter.drawRoundedRect(bar, 3, 3);

    const qreal fill = fillWidth(m_progress, bar.width());
    if (fill > 0) {
        const QRectF fillRect(bar.left(), bar.top(), fill, bar.height());
        const int width = qRound(fill);
        // The glow is regenerated only when the rounded fill width changes; the shape itself uses
        // the unrounded fill.
        if (width != m_glowWidth) {
            // The glow only changes with the fill's width, not with the shimmer clock.
            QPainterPath shape;
            shape.addRoundedRect(QRectF(0, 0, fill, 6), 3, 3);
            // The origin returned places the image relative to the fill's top-left corner, where
            // it is drawn below.
            m_glow = renderShadow(shape, 0, 10, QColor(0xFF00E5FF), &m_glowOrigin);
            m_glowWidth = width;
        }
        // Half-strength glow, beneath the gradient fill drawn next.
        painter.setOpacity(0.5);
        painter.drawImage(fillRect.topLeft() + m_glowOrigin, m_glow);
        painter.setOpacity(1.0);

        const QList<QColor> colors = fillColors(m_progress);
        QLinearGradient gradient(fillRect.left(), 0, fillRect.right(), 0);
        for (qsizetype i = 0; i < colors.size(); ++i)
            gradient.setColorAt(double(i) / double(colors.size() - 1), colors[i]);
        painter.setBrush(gradient);
        painter.drawRoundedRect(fillRect, 3, 3);

        if (shimmerVisible(m_progress)) {
            // The band is the right-hand 12% of the fill: a fill of 300 gives a band from 264 to
            // 300.
            const qreal bandWidth = 0.12 * fill;
            const QRectF band(fillRect.right() - bandWidth, bar.top(), bandWidth, bar.height());
            QLinearGradient shine(band.left(), 0, band.right(), 0);
            shine.setColorAt(0.0, QColor(255, 255, 255, 0));
            // The middle of the band reaches 40% white scaled by the shimmer: 1.0 gives alpha 102.
            shine.setColorAt(0.5, QColor(255, 255, 255, qRound(255 * 0.4 * m_shimmer)));
            shine.setColorAt(1.0, QColor(255, 255, 255, 0));
            painter.setBrush(shine);
            painter.drawRoundedRect(band, 3, 3);
        }
    }
}

FileProgressBar::FileProgressBar(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Lines up with the overall bar, whose widget keeps room for its glow.
    setContentsMargins(OverallProgressBar::glowMargin, 0, OverallProgressBar::glowMargin, 0);
}

QSize FileProgressBar::sizeHint() const
{
    // Same width as the overall bar's widget; height is the label, a 4-pixel gap and the 3-pixel
    // bar.
    return {480 + 2 * OverallProgressBar::glowMargin, QFontMetrics(fileFont()).height() + 4 + 3};
}

void FileProgressBar::setProgress(double progress)
{
    // An unchanged value causes no repaint.
    if (progress == m_progress)
        return;
    m_progress = progress;
    update();
}

void FileProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // contentsRect excludes the glowMargin set in the constructor, so label and bar start where
    // the overall bar's area does.
    const QRectF area = contentsRect();
    const qreal labelHeight = QFontMetricsF(fileFont()).height();
    painter.setFont(fileFont());
    painter.setPen(QColor::fromRgba(0xB3FFFFFF));
    painter.drawText(QRectF(area.left(), 0, area.width(), labelHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     filePercentText(m_progress));
    const QRectF bar(area.left(), labelHeight + 4, area.width(), 3);
    QPainterPath clip;
    clip.addRoundedRect(bar, 2, 2);
    // Clipping to the rounded shape rounds both square fills' outer ends; the fill's right edge
    // where it stops stays square.
    painter.setClipPath(clip);
    painter.fillRect(bar, QColor::fromRgba(0x1AFFFFFF));
    // The amber fill uses the clamped width, so values outside 0–1 show an empty or full bar.
    painter.fillRect(QRectF(bar.left(), bar.top(), fillWidth(m_progress, bar.width()), bar.height()), QColor(0xFFFFD740));
}

} // namespace korvane
