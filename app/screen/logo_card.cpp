// SPDX-License-Identifier: MIT
#include "screen/logo_card.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QImageReader>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "screen/animation.h"
#include "screen/home_screen_state.h"
#include "screen/scan_line_painter.h"
#include "screen/shadow.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

constexpr qreal border = 1.5;
constexpr qreal imageMargin = 16;
constexpr qreal cardRadius = 24;
// The content's corner: the card's less the border, rounded to a whole pixel.
constexpr qreal contentRadius = 23;
// The card's rim that is not plain: the border, its antialiased edges and a pixel of filtering.
constexpr qreal rimStrip = 4;
// The halo and the card shadow: spread and blur of each, and the opacity each is merged at.
constexpr qreal haloSpread = 16;
constexpr qreal haloBlur = 56;
constexpr qreal haloOpacity = 0.18;
constexpr qreal cardShadowSpread = 2;
constexpr qreal cardShadowBlur = 28;
constexpr qreal cardShadowOpacity = 0.12;
// The border's alpha follows the glow from dim to bright.
constexpr int dimBorderAlpha = 0x22;
constexpr int brightBorderAlpha = 0x99;
// The fallback: an icon over the product name, 8 apart.
constexpr qreal fallbackIconSize = 64;
constexpr qreal fallbackLabelSize = 11;
constexpr qreal fallbackGap = 8;
// The intro scale overshoots to about 1.022 and the pulse reaches 1.04.
constexpr qreal largestFactor = 1.07;
// Halo and card shadow are scaled in steps of 1/100: a step moves the haze by at most about a pixel.
constexpr int stepsPerUnit = 100;
constexpr std::size_t keptSteps = 2;
// Stored pixels of the merged shadows per logical pixel.
constexpr qreal shadowResolution = 0.5;
// The outer haze's repaint key: a scale step and a brightness level, which stays below 256.
constexpr int levelsPerStep = 1024;

/// A box of `size` centred on the element's centre.
QRectF centredOn(QSizeF size)
{
    return {QPointF(-size.width() / 2, -size.height() / 2), size};
}

QRectF contentRect()
{
    // Card less its border, in card-centred coordinates.
    return centredOn(LogoCard::cardSize).adjusted(border, border, -border, -border);
}

/// Where the card's layers are not plain: the four rounded corners and strips along the four sides
/// as wide as the border with its soft edges, in card-centred coordinates.
std::array<QRectF, 8> cardRim()
{
    const QRectF card = centredOn(LogoCard::cardSize);
    const qreal r = cardRadius;
    const qreal side = card.width() - 2 * r;
    const qreal upright = card.height() - 2 * r;
    return {{
        {card.left(), card.top(), r, r},
        {card.right() - r, card.top(), r, r},
        {card.left(), card.bottom() - r, r, r},
        {card.right() - r, card.bottom() - r, r, r},
        {card.left() + r, card.top(), side, rimStrip},
        {card.left() + r, card.bottom() - rimStrip, side, rimStrip},
        {card.left(), card.top() + r, rimStrip, upright},
        {card.right() - rimStrip, card.top() + r, rimStrip, upright},
    }};
}

/// The end of the rounded content that the scan band lies in, cut off a little beyond the band: the
/// same corners as the whole rounded shape, but the clip rasterises only the rows near the band.
QPainterPath roundedEnd(const QRectF &content, const ScanBand &band)
{
    const qreal x = content.left(), y = content.top(), w = content.width(), h = content.height();
    const qreal d = 2 * contentRadius;
    constexpr qreal beyond = 2; // rows the band's own soft edges never reach
    QPainterPath end;
    if (band.top < contentRadius) {
        const qreal cut = y + std::max(band.bottom + beyond, contentRadius + 1);
        end.moveTo(x, cut);
        end.lineTo(x, y + contentRadius);
        end.arcTo(x, y, d, d, 180, -90);
        end.arcTo(x + w - d, y, d, d, 90, -90);
        end.lineTo(x + w, cut);
    } else {
        const qreal cut = y + std::min(band.top - beyond, h - contentRadius - 1);
        end.moveTo(x + w, cut);
        end.lineTo(x + w, y + h - contentRadius);
        end.arcTo(x + w - d, y + h - d, d, d, 0, -90);
        end.arcTo(x, y + h - d, d, d, 270, -90);
        end.lineTo(x, cut);
    }
    end.closeSubpath();
    return end;
}

QRectF imageSpace()
{
    return contentRect().adjusted(imageMargin, imageMargin, -imageMargin, -imageMargin);
}

} // namespace

const std::array<QString, 2> &LogoCard::defaultAssets()
{
    static const std::array<QString, 2> assets{
        QStringLiteral(":/assets/images/QuennickLogo.png"),
        QStringLiteral(":/assets/images/velmorant_logo_transparent_2688_1242.webp"),
    };
    return assets;
}

LogoCard::LogoCard(const HomeScreenState *state, const std::array<QString, 2> &assets, QWidget *parent)
    : QWidget(parent), m_state(state), m_assets(assets)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("velmorant")); // the maker's name as the logo writes it
    // The images are decoded when the card first shows (the first frame is still transparent).
    mergeShadows();
    m_extent = reachedExtent();
    resize(m_extent);

    m_shownIndex = state->logoIndex();
    m_fadeFrom = {m_shownIndex == 0 ? 1.0 : 0.0, m_shownIndex == 1 ? 1.0 : 0.0};
}

void LogoCard::mergeShadows()
{
    // Both shadows scale with glow alone, so they are blurred once and merged into one image that
    // each frame draws at opacity `glow`. Blurs this wide lose
    // nothing at half resolution, which costs a quarter of the time and memory; the kept image stays
    // at that resolution and is enlarged with each scale step.
    QPainterPath halo;
    halo.addEllipse(QPointF(0, 0), haloDiameter / 2, haloDiameter / 2);
    QPointF haloOrigin;
    QImage haloShadow
        = renderShadow(halo, haloSpread, haloBlur, QColor::fromRgba(colors::accentCyan), &haloOrigin, shadowResolution);
    QPainterPath card;
    card.addRoundedRect(centredOn(cardSize), cardRadius, cardRadius);
    QPointF cardOrigin;
    QImage cardShadow = renderShadow(card, cardShadowSpread, cardShadowBlur, QColor::fromRgba(colors::accentCyan),
                                     &cardOrigin, shadowResolution);
    // Merged in stored pixels; both origins lie on whole stored pixels.
    haloShadow.setDevicePixelRatio(1);
    cardShadow.setDevicePixelRatio(1);
    QImage merged(haloShadow.size(), QImage::Format_ARGB32_Premultiplied);
    merged.fill(Qt::transparent);
    QPainter merge(&merged);
    merge.setOpacity(haloOpacity);
    merge.drawImage(0, 0, haloShadow);
    merge.setOpacity(cardShadowOpacity);
    merge.drawImage(((cardOrigin - haloOrigin) * shadowResolution).toPoint(), cardShadow);
    merge.end();
    // Only what survives as a visible value is kept; the widget reaches exactly that far.
    const QRect shows = opaqueBounds(merged);
    m_shadows = merged.copy(shows);
    m_shadowOrigin = haloOrigin + QPointF(shows.topLeft()) / shadowResolution;
}

QSize LogoCard::reachedExtent() const
{
    const QRectF reach
        = QRectF(m_shadowOrigin, QSizeF(m_shadows.size()) / shadowResolution) | centredOn(QSizeF(layoutSize));
    const qreal halfWidth = std::max(-reach.left(), reach.right()) * largestFactor;
    const qreal halfHeight = std::max(-reach.top(), reach.bottom()) * largestFactor;
    return {2 * int(std::ceil(halfWidth)) + 2, 2 * int(std::ceil(halfHeight)) + 2};
}

void LogoCard::loadImages(qreal ratio)
{
    // Decoded once per device pixel ratio at the size they are shown at; frames reuse them.
    for (std::size_t i = 0; i < m_assets.size(); ++i) {
        QImageReader reader(m_assets[i]);
        m_images[i] = QImage();
        const QSize source = reader.size();
        if (!source.isValid())
            continue;
        m_fitted[i] = QSizeF(source).scaled(imageSpace().size(), Qt::KeepAspectRatio);
        const QSize device = (m_fitted[i] * ratio).toSize();
        if (device != source)
            reader.setScaledSize(device);
        const QImage decoded = reader.read();
        if (decoded.isNull())
            continue;
        m_images[i] = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        m_images[i].setDevicePixelRatio(ratio);
    }
    m_imageRatio = ratio;
}

void LogoCard::followLogoIndex()
{
    const int index = m_state->logoIndex();
    if (m_fading && m_state->now() - m_fadeStart >= crossFadeMs)
        m_fading = false;
    if (index == m_shownIndex)
        return;
    // A change during a cross-fade continues from the opacities of the moment.
    m_fadeFrom = {slotOpacity(0), slotOpacity(1)};
    m_shownIndex = index;
    m_fadeStart = m_state->now();
    m_fading = true;
}

double LogoCard::slotOpacity(int index) const
{
    const double target = index == m_shownIndex ? 1.0 : 0.0;
    if (!m_fading)
        return target;
    const double t = std::clamp(double(m_state->now() - m_fadeStart) / double(crossFadeMs), 0.0, 1.0);
    const double from = m_fadeFrom[std::size_t(index)];
    return from + (target - from) * CubicBezier::easeInOut(t);
}

void LogoCard::setPrivateMargin(int margin)
{
    m_privateMargin = margin;
    m_hazeZones.clear();
}

QRect LogoCard::privateRect() const
{
    const int half = layoutSize.height() / 2 + m_privateMargin;
    return {0, height() / 2 - half, width(), 2 * half};
}

void LogoCard::planHazeZones()
{
    // Rings of ringWidth around the card, out to the private rows, then all beyond them. The haze is
    // brightest next to the card and fades outwards: the inner rings change often but are small, the
    // wide outer ones seldom change.
    constexpr int ringWidth = 12;
    const QRect rows = privateRect();
    std::vector<QRect> bounds;
    m_hazeZones.clear();
    for (QRect inner = cardArea();;) {
        const QRect outer = inner.adjusted(-ringWidth, -ringWidth, ringWidth, ringWidth) & rows;
        if (outer == inner || !outer.contains(inner)) {
            bounds.push_back(inner);
            break;
        }
        m_hazeZones.push_back({QRegion(outer).subtracted(inner)});
        bounds.push_back(outer);
        inner = outer;
    }
    m_hazeZones.push_back({QRegion(rect()).subtracted(bounds.back())});
    bounds.pop_back();

    // The zone a point of the widget lies in: -1 inside the card's area, the last zone beyond the rings.
    const QRect card = cardArea();
    const auto zoneOf = [&](QPointF point) {
        const QPoint p = point.toPoint();
        if (card.contains(p))
            return -1;
        const auto ring = std::find_if(bounds.cbegin(), bounds.cend(), [p](const QRect &b) { return b.contains(p); });
        return int(ring - bounds.cbegin());
    };
    // Each stored shadow value lands, as the card scales, anywhere between its place at the smallest
    // and at the largest factor; a little more either way covers the stored pixel's own extent.
    const QPointF centre(width() / 2.0, height() / 2.0);
    std::vector<int> brightest(m_hazeZones.size(), 0);
    for (int y = 0; y < m_shadows.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(m_shadows.constScanLine(y));
        for (int x = 0; x < m_shadows.width(); ++x) {
            const int alpha = qAlpha(row[x]);
            if (alpha == 0)
                continue;
            const QPointF at = m_shadowOrigin + QPointF(x + 0.5, y + 0.5) / shadowResolution;
            const int from = std::max(0, zoneOf(centre + at * 0.98));
            const int to = zoneOf(centre + at * (largestFactor + 0.02));
            for (int zone = from; zone <= to; ++zone)
                brightest[std::size_t(zone)] = std::max(brightest[std::size_t(zone)], alpha);
        }
    }
    for (std::size_t i = 0; i < m_hazeZones.size(); ++i)
        m_hazeZones[i].levels = std::max(1, brightest[i]);
    m_zonesPlannedFor = size();
}

void LogoCard::advance()
{
    followLogoIndex();
    if (m_state->logoOpacity() < 1.0) {
        // Fading in: the whole element changes.
        m_fullUpdatePending = true;
        update();
        return;
    }
    if (m_hazeZones.empty() || m_zonesPlannedFor != size())
        planHazeZones();
    // The card and its scan band change at every frame. Around it each zone of the haze is redrawn
    // only when its step or a visible level of its brightness changes there; between those frames it
    // differs from exact by less than one level.
    const double factor = m_state->logoScale() * m_state->logoPulse();
    const int step = int(std::lround(factor * stepsPerUnit));
    QRegion dirty(everyFrameRect());
    const bool whole = std::exchange(m_fullUpdatePending, false);
    for (HazeZone &zone : m_hazeZones) {
        const int key = step * levelsPerStep + int(std::lround(m_state->logoGlow() * zone.levels));
        if (key == zone.paintedKey && !whole)
            continue;
        zone.paintedKey = key;
        dirty += zone.area;
    }
    update(dirty);
}

const QImage &LogoCard::scaledShadows(int step, qreal ratio)
{
    for (const ScaledShadows &kept : m_scaled) {
        if (kept.step == step && kept.ratio == ratio)
            return kept.image;
    }
    if (m_scaled.size() >= keptSteps)
        m_scaled.erase(m_scaled.begin());
    const qreal factor = qreal(step) / stepsPerUnit;
    QImage image = m_shadows.scaled((QSizeF(m_shadows.size()) / shadowResolution * factor * ratio).toSize(),
                                    Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(ratio);
    m_scaled.push_back({step, ratio, std::move(image)});
    return m_scaled.back().image;
}

void LogoCard::paintFallback(QPainter &painter, const QRectF &area) const
{
    painter.fillRect(area, QColor::fromRgba(colors::cardFill));
    const QFont icon = VelmorantTheme::font(VelmorantTheme::materialIconsOutlined(), fallbackIconSize, QFont::Normal);
    const QFont label = VelmorantTheme::font(VelmorantTheme::roboto(), fallbackLabelSize, QFont::DemiBold, 2.0);
    const qreal iconHeight = fallbackIconSize;
    const qreal labelHeight = QFontMetricsF(label).height();
    const qreal top = area.center().y() - (iconHeight + fallbackGap + labelHeight) / 2;
    painter.setPen(QColor::fromRgba(colors::accentCyan));
    painter.setFont(icon);
    painter.drawText(QRectF(area.left(), top, area.width(), iconHeight), Qt::AlignCenter, QString(QChar(0xf049)));
    painter.setFont(label);
    painter.drawText(QRectF(area.left(), top + iconHeight + fallbackGap, area.width(), labelHeight), Qt::AlignCenter,
                     QStringLiteral("Korvane"));
}

QRect LogoCard::cardArea() const
{
    const QSizeF reach = cardSize * largestFactor + QSizeF(4, 4);
    return QRectF(QPointF(width() - reach.width(), height() - reach.height()) / 2, reach).toAlignedRect();
}

void LogoCard::paintElement(QPainter &painter, const QRect &area, qreal ratio, Layers layers)
{
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double factor = m_state->logoScale() * m_state->logoPulse();
    // A part of the haze beside the card has nothing of the card in it.
    const QRectF card(centre - QPointF(cardSize.width(), cardSize.height()) * factor / 2, cardSize * factor);
    if (!card.adjusted(-2, -2, 2, 2).intersects(area))
        layers = Layers::ShadowsOnly;
    paintShadows(painter, centre, factor, ratio, layers);
    if (layers == Layers::ShadowsOnly)
        return;
    painter.translate(centre);
    painter.scale(factor, factor);
    // The area in the card's own coordinates, a pixel wider for soft edges: what lies wholly outside
    // it is not drawn at all (a clipped draw still costs its set-up).
    const QRectF shown = QRectF((area.left() - centre.x()) / factor, (area.top() - centre.y()) / factor,
                                area.width() / factor, area.height() / factor)
                             .adjusted(-1, -1, 1, 1);
    paintCard(painter, ratio, shown);
    paintImages(painter, shown);
    paintScanBand(painter, shown);
}

void LogoCard::paintShadows(QPainter &painter, QPointF centre, double factor, qreal ratio, Layers layers)
{
    // Halo and card shadow from the cache of the nearest step, placed on whole device pixels so the
    // copy needs no filtering.
    const qreal base = painter.opacity();
    const int step = int(std::lround(factor * stepsPerUnit));
    const QImage &shadows = scaledShadows(step, ratio);
    const QPointF corner = centre + m_shadowOrigin * (qreal(step) / stepsPerUnit);
    const QPointF at = QPointF(std::round(corner.x() * ratio), std::round(corner.y() * ratio)) / ratio;
    painter.setOpacity(base * m_state->logoGlow());
    QRect hidden;
    if (layers == Layers::Whole) {
        // Beneath the card's opaque middle (clear of its rounded corners and its border's soft edge)
        // nothing of the haze shows: it is left out, in whole stored pixels.
        const QSizeF middle(cardSize.width() - 2 * cardRadius, cardSize.height() - 2 * rimStrip);
        const QRectF under((centre - QPointF(middle.width(), middle.height()) * factor / 2 - at) * ratio,
                           middle * factor * ratio);
        hidden = QRect(QPoint(int(std::ceil(under.left())), int(std::ceil(under.top()))),
                       QPoint(int(std::floor(under.right())) - 1, int(std::floor(under.bottom())) - 1))
            & shadows.rect();
    }
    if (hidden.isEmpty()) {
        painter.drawImage(at, shadows);
    } else {
        const QRect whole = shadows.rect();
        const std::array<QRect, 4> parts{{
            {whole.left(), whole.top(), whole.width(), hidden.top() - whole.top()},
            {whole.left(), hidden.bottom() + 1, whole.width(), whole.bottom() - hidden.bottom()},
            {whole.left(), hidden.top(), hidden.left() - whole.left(), hidden.height()},
            {hidden.right() + 1, hidden.top(), whole.right() - hidden.right(), hidden.height()},
        }};
        for (const QRect &part : parts) {
            if (!part.isEmpty())
                painter.drawImage(QRectF(at + QPointF(part.topLeft()) / ratio, QSizeF(part.size()) / ratio), shadows,
                                  part);
        }
    }
    painter.setOpacity(base);
}

void LogoCard::paintCard(QPainter &painter, qreal ratio, const QRectF &shown)
{
    // The card from its two cached layers, scaled: one filtered span per row (their edges are soft
    // already, so no antialiased outline is needed), where painting the rounded shapes afresh would
    // rasterise their edges at every frame. Only the rim is copied, the corners and thin strips along
    // the sides: inside it the fill is one solid colour and the border layer is empty.
    ensureCardLayers(ratio);
    const qreal base = painter.opacity();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card = centredOn(cardSize);
    const qreal toSource = m_cardSource.width() / card.width();
    const auto copy = [&](const QImage &layer) {
        for (const QRectF &part : cardRim()) {
            if (!part.intersects(shown))
                continue;
            const QRectF source((part.topLeft() - card.topLeft()) * toSource + m_cardSource.topLeft(),
                                part.size() * toSource);
            painter.drawImage(part, layer, source);
        }
    };
    copy(m_cardFace);
    // Inside the rim, overlapping it by a pixel so no seam shows where the two meet.
    const QColor fill = QColor::fromRgba(colors::cardFill);
    painter.fillRect(card.adjusted(cardRadius - 1, rimStrip - 1, -cardRadius + 1, -rimStrip + 1), fill);
    painter.fillRect(card.adjusted(rimStrip - 1, cardRadius - 1, -rimStrip + 1, -cardRadius + 1), fill);
    const int alpha
        = std::clamp(qRound(dimBorderAlpha + (brightBorderAlpha - dimBorderAlpha) * m_state->logoGlow()), 0, 255);
    painter.setOpacity(base * alpha / 255.0);
    copy(m_cardBorder);
    painter.setOpacity(base);
}

void LogoCard::paintImages(QPainter &painter, const QRectF &shown) const
{
    // The images keep clear of the rounded corners (imageMargin in from the border), so they need no clip.
    const qreal base = painter.opacity();
    const QRectF space = imageSpace();
    if (!space.intersects(shown))
        return;
    for (int index = 0; index < 2; ++index) {
        const double opacity = slotOpacity(index);
        if (opacity <= 0.0)
            continue;
        painter.setOpacity(base * opacity);
        const QImage &image = m_images[std::size_t(index)];
        if (image.isNull()) {
            paintFallback(painter, space);
        } else {
            const QSizeF size = m_fitted[std::size_t(index)];
            painter.drawImage(QRectF(space.center() - QPointF(size.width() / 2, size.height() / 2), size), image);
        }
    }
    painter.setOpacity(base);
}

void LogoCard::paintScanBand(QPainter &painter, const QRectF &shown) const
{
    // The scan band, cut by the content's rounded clip; only near the corners is the cut not straight.
    const QRectF content = contentRect();
    const ScanBand band = scanBandFor(m_state->scanLine(), content.height());
    if (!QRectF(content.left(), content.top() + band.top, content.width(), band.bottom - band.top).intersects(shown))
        return;
    if (band.top < contentRadius || band.bottom > content.height() - contentRadius) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(roundedEnd(content, band), Qt::IntersectClip);
    } else {
        painter.setClipRect(content, Qt::IntersectClip);
    }
    painter.translate(content.topLeft());
    ScanLinePainter(m_state->scanLine()).paint(painter, content.size());
}

void LogoCard::ensureCardLayers(qreal ratio)
{
    if (m_cardRatio == ratio)
        return;
    // Drawn at the largest size the card reaches, so frames only ever shrink them a little; one
    // transparent pixel around keeps the filtered edges soft.
    const qreal scale = largestFactor * ratio;
    const QSize size(int(std::ceil(cardSize.width() * scale)) + 2, int(std::ceil(cardSize.height() * scale)) + 2);
    m_cardSource = QRectF(1, 1, cardSize.width() * scale, cardSize.height() * scale);
    const QRectF card(QPointF(0, 0), cardSize);
    const QRectF inner = card.adjusted(border / 2, border / 2, -border / 2, -border / 2);
    const auto render = [&](const QPen &pen, const QBrush &brush) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(1, 1);
        painter.scale(scale, scale);
        painter.setPen(pen);
        painter.setBrush(brush);
        painter.drawRoundedRect(inner, cardRadius - border / 2, cardRadius - border / 2);
        return image;
    };
    // The fill, then the border over it at the glow's alpha, as a stroked and filled shape is drawn.
    m_cardFace = render(Qt::NoPen, QColor::fromRgba(colors::cardFill));
    m_cardBorder = render(QPen(QColor(colors::accentCyan), border), Qt::NoBrush);
    m_cardRatio = ratio;
}

void LogoCard::paintBanded(QPainter &painter, const QRect &area, qreal ratio, Layers layers)
{
    // Qt's raster engine hands a fill of more than 96 spans to its thread pool; for fills this small
    // the hand-over costs more than it saves, so the element is painted in bands of fewer rows, with
    // one span per row. The bands lie on one grid from the card's top, so that however the repainted
    // area is cut into parts, the card is drawn in as few bands as its height needs.
    constexpr int bandRows = 88;
    const int grid = cardArea().top();
    for (int top = area.top(); top <= area.bottom();) {
        const int line = grid + int(std::floor(double(top - grid) / bandRows) + 1) * bandRows;
        const QRect band(area.left(), top, area.width(), std::min(line, area.bottom() + 1) - top);
        painter.save();
        painter.setClipRect(band, Qt::IntersectClip);
        paintElement(painter, band, ratio, layers);
        painter.restore();
        top = band.bottom() + 1;
    }
}

void LogoCard::paintEvent(QPaintEvent *event)
{
    followLogoIndex();
    QPainter painter(this);
    // The ratio of the surface actually painted on: it changes when the window moves to another screen.
    const qreal ratio = painter.paintEngine()->paintDevice()->devicePixelRatio();
    const double opacity = std::clamp(m_state->logoOpacity(), 0.0, 1.0);
    if (opacity > 0.0 && ratio != m_imageRatio)
        loadImages(ratio);
    if (opacity >= 1.0) {
        m_layer = QImage();
        // Part by part: the card and the rings of haze that changed, not the box around them.
        for (const QRect &part : event->region())
            paintBanded(painter, part, ratio, Layers::Whole);
    } else if (opacity > 0.0) {
        painter.setOpacity(opacity);
        paintFadingIn(painter, event->rect(), ratio);
    }
    painter.end();
    emit painted();
}

void LogoCard::paintFadingIn(QPainter &painter, const QRect &area, qreal ratio)
{
    // Fading in, the element fades as one. Outside the card only the haze lies, with nothing over
    // it, so it fades on its own; the card and the haze beneath it are drawn into a layer, and
    // the layer is faded.
    const QRect inside = area & cardArea();
    for (const QRect &part : QRegion(area).subtracted(inside))
        paintBanded(painter, part, ratio, Layers::ShadowsOnly);
    if (inside.isEmpty())
        return;
    const QSize size = (QSizeF(inside.size()) * ratio).toSize();
    if (m_layer.size() != size || m_layer.devicePixelRatio() != ratio) {
        m_layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_layer.setDevicePixelRatio(ratio);
    }
    m_layer.fill(Qt::transparent);
    QPainter layer(&m_layer);
    layer.translate(-inside.topLeft());
    paintBanded(layer, inside, ratio, Layers::Whole);
    layer.end();
    painter.drawImage(inside.topLeft(), m_layer);
}

} // namespace korvane
