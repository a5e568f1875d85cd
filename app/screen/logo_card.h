// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <vector>

#include <QImage>
#include <QRegion>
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
    /// the haze there is repainted ring by ring, each ring when it visibly changed; beyond them the
    /// whole element, when the haze visibly changed there.
    void setPrivateMargin(int margin);
    /// The rows no other element shares, in widget coordinates.
    QRect privateRect() const;
    /// The part repainted at every frame, in widget coordinates: the card at the largest size it
    /// reaches, with the scan band inside.
    QRect everyFrameRect() const { return cardArea(); }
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

    /// A part of the haze repainted on its own: where it lies and the brightest shadow value that
    /// can land there; it is repainted when its scale step or a visible level of its glow changes.
    struct HazeZone
    {
        QRegion area;
        int levels = 1;
        int paintedKey = -1;
    };

    void mergeShadows();
    void planHazeZones();
    QSize reachedExtent() const;
    void loadImages(qreal ratio);
    void followLogoIndex();
    const QImage &scaledShadows(int step, qreal ratio);
    enum class Layers {
        Whole,
        ShadowsOnly
    };

    QRect cardArea() const;
    void ensureCardLayers(qreal ratio);
    void paintBanded(QPainter &painter, const QRect &area, qreal ratio, Layers layers);
    void paintElement(QPainter &painter, const QRect &area, qreal ratio, Layers layers);
    void paintShadows(QPainter &painter, QPointF centre, double factor, qreal ratio, Layers layers);
    void paintCard(QPainter &painter, qreal ratio, const QRectF &shown);
    void paintImages(QPainter &painter, const QRectF &shown) const;
    void paintScanBand(QPainter &painter, const QRectF &shown) const;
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
    // Rings around the card inside the private rows, inner first, then all that lies beyond them.
    std::vector<HazeZone> m_hazeZones;
    QSize m_zonesPlannedFor;
    QImage m_layer; // the card and what lies beneath it, drawn whole, while it fades in
    QImage m_cardFace; // the card's fill, at the largest size the card reaches
    QImage m_cardBorder; // its border in opaque cyan, drawn at the glow's alpha
    QRectF m_cardSource; // the card within those two images
    qreal m_cardRatio = 0;

    bool m_fullUpdatePending = true;

    // Cross-fade bookkeeping.
    int m_shownIndex = 0;
    qint64 m_fadeStart = 0;
    std::array<double, 2> m_fadeFrom{1.0, 0.0};
    bool m_fading = false;
};

} // namespace korvane
