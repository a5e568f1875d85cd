// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include <QImage>
#include <QWidget>

namespace korvane {

class HomeScreenState;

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

/// The logo card: fade and intro scale, pulse, glow, the cross-fade between the two logos, the scan
/// band. Its layout size is 320 × 260; the widget is larger by `overflow` on each side for the halo.
class LogoCard final : public QWidget
{
    Q_OBJECT

public:
    static const std::array<QString, 2> &defaultAssets();

    LogoCard(const HomeScreenState *state, const std::array<QString, 2> &assets = defaultAssets(),
             QWidget *parent = nullptr);

    /// The decoded, fitted image for a slot; null when it could not be loaded (the fallback shows).
    const QImage &image(int index) const { return m_images[std::size_t(index)]; }
    /// Opacity of a slot at the state's current time (the 800 ms cross-fade).
    double slotOpacity(int index) const;
    /// How far the card's widget reaches beyond its 320 × 260 layout box: as far as the halo is
    /// visible at the largest pulse.
    static constexpr int overflow = 112;
    QSize sizeHint() const override { return {320 + 2 * overflow, 260 + 2 * overflow}; }

signals:
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void followLogoIndex();
    void paintFallback(QPainter &painter, const QRectF &area) const;

    const HomeScreenState *m_state;
    std::array<QImage, 2> m_images;
    QImage m_shadows; // halo and card shadow, merged, at full glow
    QPointF m_haloOrigin;
    QImage m_scaledShadows;
    double m_shadowFactor = -1.0;

    // Cross-fade bookkeeping.
    int m_shownIndex = 0;
    qint64 m_fadeStart = 0;
    std::array<double, 2> m_fadeFrom{1.0, 0.0};
    bool m_fading = false;
    ScanLinePainter m_lastScan{-2.0};
};

} // namespace korvane
