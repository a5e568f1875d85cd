// SPDX-License-Identifier: MIT
#include "logo_card.h"

#include <cmath>

#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "animation.h"
#include "home_screen_state.h"
#include "shadow.h"
#include "velmorant_theme.h"

namespace korvane {
namespace {

constexpr QSizeF cardSize{320, 200};
constexpr qreal haloDiameter = 260;
constexpr qreal border = 1.5;
constexpr qreal imageMargin = 16;

QRectF contentRect()
{
    // Card less its border, in card-centred coordinates.
    const QRectF card(-cardSize.width() / 2, -cardSize.height() / 2, cardSize.width(), cardSize.height());
    return card.adjusted(border, border, -border, -border);
}

} // namespace

ScanBand scanBandFor(double position, qreal height)
{
    const qreal centre = height * (position + 1) / 2;
    return {centre - 14, centre + 14};
}

void ScanLinePainter::paint(QPainter &painter, QSizeF size) const
{
    const ScanBand band = scanBandFor(m_position, size.height());
    QLinearGradient gradient(0, band.top, 0, band.bottom);
    gradient.setColorAt(0.0, QColor::fromRgba(0x0000E5FF));
    gradient.setColorAt(0.5, QColor::fromRgba(0x4400E5FF));
    gradient.setColorAt(1.0, QColor::fromRgba(0x0000E5FF));
    painter.fillRect(QRectF(0, band.top, size.width(), band.bottom - band.top), gradient);
}

const std::array<QString, 2> &LogoCard::defaultAssets()
{
    static const std::array<QString, 2> assets{
        QStringLiteral(":/assets/images/QuennickLogo.png"),
        QStringLiteral(":/assets/images/velmorant_logo_transparent_2688_1242.webp"),
    };
    return assets;
}

LogoCard::LogoCard(const HomeScreenState *state, const std::array<QString, 2> &assets, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Decoded and fitted once; every frame reuses them.
    const QSizeF space = contentRect().size() - QSizeF(2 * imageMargin, 2 * imageMargin);
    const qreal ratio = devicePixelRatioF();
    for (std::size_t i = 0; i < assets.size(); ++i) {
        QImageReader reader(assets[i]);
        if (reader.size().isValid()) // decode straight to the fitted size, never the full 2688 × 1242
            reader.setScaledSize(reader.size().scaled((space * ratio).toSize(), Qt::KeepAspectRatio));
        const QImage decoded = reader.read();
        if (!decoded.isNull()) {
            m_images[i] = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            m_images[i].setDevicePixelRatio(ratio);
        }
    }
    // Both shadows scale with glow alone, so they are blurred once and merged into one image
    // (halo at 0.18, card shadow at 0.12) that each frame draws at opacity `glow`.
    QPainterPath halo;
    halo.addEllipse(QPointF(0, 0), haloDiameter / 2, haloDiameter / 2);
    const QImage haloShadow = renderShadow(halo, 16, 56, QColor::fromRgba(colors::accentCyan), &m_haloOrigin);
    QPainterPath card;
    card.addRoundedRect(QRectF(QPointF(-cardSize.width() / 2, -cardSize.height() / 2), cardSize), 24, 24);
    QPointF cardOrigin;
    const QImage cardShadow = renderShadow(card, 2, 28, QColor::fromRgba(colors::accentCyan), &cardOrigin);
    m_shadows = QImage(haloShadow.size(), QImage::Format_ARGB32_Premultiplied);
    m_shadows.fill(Qt::transparent);
    QPainter merge(&m_shadows);
    merge.setOpacity(0.18);
    merge.drawImage(0, 0, haloShadow);
    merge.setOpacity(0.12);
    merge.drawImage(cardOrigin - m_haloOrigin, cardShadow);
    merge.end();
    m_shownIndex = state->logoIndex();
    m_fadeFrom = {m_shownIndex == 0 ? 1.0 : 0.0, m_shownIndex == 1 ? 1.0 : 0.0};
}

void LogoCard::followLogoIndex()
{
    const int index = m_state->logoIndex();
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
    const double t = std::clamp(double(m_state->now() - m_fadeStart) / 800.0, 0.0, 1.0);
    const double from = m_fadeFrom[std::size_t(index)];
    return from + (target - from) * CubicBezier::easeInOut(t);
}

void LogoCard::paintFallback(QPainter &painter, const QRectF &area) const
{
    painter.fillRect(area, QColor::fromRgba(colors::cardFill));
    const QFont icon = VelmorantTheme::font(VelmorantTheme::materialIconsOutlined(), 64, QFont::Normal);
    QFont label = VelmorantTheme::font(VelmorantTheme::roboto(), 11, QFont::DemiBold, 2.0);
    const qreal iconHeight = 64;
    const qreal labelHeight = QFontMetricsF(label).height();
    const qreal top = area.center().y() - (iconHeight + 8 + labelHeight) / 2;
    painter.setPen(QColor::fromRgba(colors::accentCyan));
    painter.setFont(icon);
    painter.drawText(QRectF(area.left(), top, area.width(), iconHeight), Qt::AlignCenter, QString(QChar(0xf049)));
    painter.setFont(label);
    painter.drawText(QRectF(area.left(), top + iconHeight + 8, area.width(), labelHeight), Qt::AlignCenter,
                     QStringLiteral("Korvane"));
}

void LogoCard::paintEvent(QPaintEvent *)
{
    followLogoIndex();
    if (m_fading && m_state->now() - m_fadeStart >= 800)
        m_fading = false;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double glow = m_state->logoGlow();
    painter.setOpacity(std::clamp(m_state->logoOpacity(), 0.0, 1.0));
    painter.translate(width() / 2.0, height() / 2.0);
    const double factor = m_state->logoScale() * m_state->logoPulse();
    painter.scale(factor, factor);

    // Halo and card shadow: scaled copies are kept per 1/250 step of the size factor (the pulse
    // moves through one in about 200 ms) and drawn untransformed, which is far cheaper per frame.
    const qreal base = painter.opacity();
    const double step = std::round(factor * 250.0) / 250.0;
    if (step != m_shadowFactor) {
        const qreal ratio = devicePixelRatioF();
        m_scaledShadows = m_shadows.scaled((QSizeF(m_shadows.size()) * step * ratio).toSize(), Qt::IgnoreAspectRatio,
                                           Qt::SmoothTransformation);
        m_scaledShadows.setDevicePixelRatio(ratio);
        m_shadowFactor = step;
    }
    painter.save();
    painter.resetTransform();
    const QPointF centre(width() / 2.0, height() / 2.0);
    painter.setOpacity(base * glow);
    painter.drawImage((centre + m_haloOrigin * step).toPoint(), m_scaledShadows);
    painter.restore();

    const QRectF card(QPointF(-cardSize.width() / 2, -cardSize.height() / 2), cardSize);
    const int alpha = qRound(0x22 + (0x99 - 0x22) * glow);
    painter.setPen(QPen(QColor(0x00, 0xE5, 0xFF, std::clamp(alpha, 0, 255)), border));
    painter.setBrush(QColor::fromRgba(colors::cardFill));
    painter.drawRoundedRect(card.adjusted(border / 2, border / 2, -border / 2, -border / 2), 24 - border / 2,
                            24 - border / 2);

    const QRectF content = contentRect();
    QPainterPath clip;
    clip.addRoundedRect(content, 23, 23);
    painter.setClipPath(clip);
    const QRectF space = content.adjusted(imageMargin, imageMargin, -imageMargin, -imageMargin);
    for (int index = 0; index < 2; ++index) {
        const double opacity = slotOpacity(index);
        if (opacity <= 0.0)
            continue;
        painter.setOpacity(base * opacity);
        const QImage &image = m_images[std::size_t(index)];
        if (image.isNull()) {
            paintFallback(painter, space);
        } else {
            const QSizeF size = image.deviceIndependentSize();
            painter.drawImage(QRectF(space.center() - QPointF(size.width() / 2, size.height() / 2), size), image);
        }
    }
    painter.setOpacity(base);
    painter.translate(content.topLeft());
    const ScanLinePainter scan(m_state->scanLine());
    scan.paint(painter, content.size());
    m_lastScan = scan;
    painter.end();
    emit painted();
}

} // namespace korvane
