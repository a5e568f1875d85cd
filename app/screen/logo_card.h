// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <vector>

#include <QImage>
#include <QWidget>

namespace korvane {

class HomeScreenState;

/// The logo card: halo, card, the cross-fade between the two logos and the scan band, with the fade
/// and intro scale applied to the whole. The widget is centred on its layout box and reaches as far
/// as the halo is visible, so the holder lays out a place of layoutSize and lets the card float over
/// it, beneath the other elements.
class LogoCard final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LogoCard)

public:
    static const std::array<QString, 2> &defaultAssets();
    static constexpr QSizeF cardSize{320, 200};
    static constexpr qreal haloDiameter = 260;
    /// The place the element takes in the layout: the card's width by the halo's height.
    static constexpr QSize layoutSize{int(cardSize.width()), int(haloDiameter)};
    /// How long the two logos take to cross-fade when the shown one changes.
    static constexpr qint64 crossFadeMs = 800;

    LogoCard(const HomeScreenState *state, const std::array<QString, 2> &assets = defaultAssets(),
             QWidget *parent = nullptr);

    /// The decoded image of a slot at its fitted size for the ratio last painted at; null before the
    /// card has first shown and when it could not be loaded (the fallback shows).
    const QImage &image(int index) const { return m_images[std::size_t(index)]; }
    /// Opacity of a slot at the state's current time (the cross-fade).
    double slotOpacity(int index) const;
    QSize sizeHint() const override { return m_extent; }
    /// Rows above and below the layout box that no other element shares (the gap to the next one):
    /// what moves there is repainted every frame; beyond them only when it visibly changed.
    void setPrivateMargin(int margin) { m_privateMargin = margin; }
    /// The part repainted at every frame, in widget coordinates.
    QRect everyFrameRect() const;
    /// Schedules the repaint of what the state's current frame changes; call once per frame.
    void advance();

signals:
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct ScaledShadows
    {
        int step;
        qreal ratio;
        QImage image;
    };

    void mergeShadows();
    QSize reachedExtent() const;
    void loadImages(qreal ratio);
    void followLogoIndex();
    const QImage &scaledShadows(int step, qreal ratio);
    int outerLevel() const;
    enum class Layers {
        Whole,
        ShadowsOnly
    };

    QRect cardArea() const;
    void ensureCardLayers(qreal ratio);
    void paintBanded(QPainter &painter, const QRect &area, qreal ratio, Layers layers);
    void paintElement(QPainter &painter, qreal ratio, Layers layers);
    void paintShadows(QPainter &painter, QPointF centre, double factor, qreal ratio);
    void paintCard(QPainter &painter, qreal ratio);
    void paintImages(QPainter &painter) const;
    void paintScanBand(QPainter &painter) const;
    void paintFadingIn(QPainter &painter, const QRect &area, qreal ratio);
    void paintFallback(QPainter &painter, const QRectF &area) const;

    const HomeScreenState *m_state;
    std::array<QString, 2> m_assets;
    std::array<QImage, 2> m_images;
    std::array<QSizeF, 2> m_fitted;
    qreal m_imageRatio = 0;

    QImage m_shadows; // halo and card shadow merged, at full glow and half resolution, trimmed to what shows
    QPointF m_shadowOrigin; // its top-left corner relative to the element's centre
    std::vector<ScaledShadows> m_scaled; // a few recent scale steps
    QSize m_extent;
    int m_privateMargin = 0;
    int m_outerLevels = 1; // brightest shadow value that falls outside the every-frame rows
    QImage m_layer; // the card and what lies beneath it, drawn whole, while it fades in
    QImage m_cardFace; // the card's fill, at the largest size the card reaches
    QImage m_cardBorder; // its border in opaque cyan, drawn at the glow's alpha
    QRectF m_cardSource; // the card within those two images
    qreal m_cardRatio = 0;

    int m_paintedOuterKey = -1;
    bool m_fullUpdatePending = true;

    // Cross-fade bookkeeping.
    int m_shownIndex = 0;
    qint64 m_fadeStart = 0;
    std::array<double, 2> m_fadeFrom{1.0, 0.0};
    bool m_fading = false;
};

} // namespace korvane
