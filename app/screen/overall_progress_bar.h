// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QList>
#include <QWidget>

namespace korvane {

/// "{percent}%" with the percent truncated toward zero (0.29 → "28%").
QString overallPercentText(double progress);
/// Fill width for a bar `width` wide (progress clamped to 0–1).
qreal fillWidth(double progress, qreal width);
/// The shimmer band is drawn only strictly between 0.01 and 0.99.
bool shimmerVisible(double progress);
/// The fill gradient's colours: deep cyan and cyan, with signal green above 0.9.
QList<QColor> fillColors(double progress);

/// The overall bar: truncated percent label over a glowing gradient bar, at most maximumLineWidth wide. The
/// widget is exactly the label and the bar; the fill's glow reaches beyond it, so whoever holds the
/// bar paints the glow beneath it (paintGlow) wherever glowRect says, and refreshes that area on
/// glowChanged.
class OverallProgressBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OverallProgressBar)

public:
    explicit OverallProgressBar(QWidget *parent = nullptr);
    /// Repaints only what the new values change: everything for a new progress, the shimmer band
    /// for a new shimmer value while it shows, nothing otherwise.
    void setValues(double progress, double shimmer);
    double progress() const { return m_progress; }
    /// The percent as the label shows it.
    double percentShown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The bar below the label, in widget coordinates.
    QRectF barRect() const;
    /// Where the fill's glow lies, in widget coordinates; empty without a fill.
    QRect glowRect() const;
    /// Paints the glow in widget coordinates (the caller translates).
    void paintGlow(QPainter &painter) const;

signals:
    void glowChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRectF fillRect() const;
    QRectF shimmerRect() const;
    void ensureGlow(qreal ratio) const;

    double m_progress = 0.0;
    double m_shimmer = 0.0;
    mutable QImage m_glow;
    mutable QPointF m_glowOrigin;
    mutable int m_glowWidth = -1;
    mutable qreal m_glowRatio = 0;
    mutable QImage m_glowBase; // the glow of a fill stretchFrom wide, stretched for wider fills
    mutable QPointF m_glowBaseOrigin;
    mutable qreal m_glowBaseRatio = 0;
};

} // namespace korvane
