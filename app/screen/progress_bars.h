// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QList>
#include <QWidget>

namespace korvane {

/// "{percent}%" with the percent truncated toward zero (0.29 → "28%").
QString overallPercentText(double progress);
/// "Dosya İndirme: {percent}%" with two decimals.
QString filePercentText(double progress);
/// What the layout hands the file bar: the value strictly between 0 and 1, else 0.
double displayedFileProgress(double fileProgress);
/// Fill width for a bar `width` wide (progress clamped to 0–1).
qreal fillWidth(double progress, qreal width);
/// The shimmer band is drawn only strictly between 0.01 and 0.99.
bool shimmerVisible(double progress);
/// The fill gradient's colours: deep cyan and cyan, with signal green above 0.9.
QList<QColor> fillColors(double progress);

/// The overall bar: truncated percent label over a glowing gradient bar, at most 480 wide.
class OverallProgressBar final : public QWidget
{
    Q_OBJECT

public:
    explicit OverallProgressBar(QWidget *parent = nullptr);
    void setValues(double progress, double shimmer);
    QSize sizeHint() const override;
    /// Room left around the bar for its glow; the layout's gaps account for it.
    static constexpr int glowMargin = 8;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_progress = 0.0;
    double m_shimmer = 0.0;
    QImage m_glow;
    QPointF m_glowOrigin;
    int m_glowWidth = -1;
};

/// The per-file bar: two-decimal percent over a thin amber bar.
class FileProgressBar final : public QWidget
{
    Q_OBJECT

public:
    explicit FileProgressBar(QWidget *parent = nullptr);
    void setProgress(double progress);
    double progress() const { return m_progress; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_progress = 0.0;
};

} // namespace korvane
