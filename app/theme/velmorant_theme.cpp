// SPDX-License-Identifier: MIT
#include "theme/velmorant_theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace korvane {
namespace {

// The opaque gradient backdrop that getBody wraps around its child.
class BackgroundBody final : public QWidget
{
public:
    BackgroundBody(std::array<QColor, 4> colors, QWidget *parent) : QWidget(parent), m_colors(colors)
    {
        // paintEvent fills every dirty pixel, so Qt can skip erasing the background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        // The gradient spans the widget's full height, not the dirty rect, so a partial repaint
        // matches the colours around it.
        QLinearGradient gradient(0, 0, 0, height());
        for (int i = 0; i < 4; ++i)
            gradient.setColorAt(i / 3.0, m_colors[std::size_t(i)]);
        // A vertical gradient fills each row with one colour, as cheap as a copy and with nothing
        // kept in memory. Qt's raster engine hands fills of more than 96 rows to its thread pool,
        // which costs more than such a fill; bands of fewer rows stay on this thread.
        const QRect dirty = event->rect();
        constexpr int bandRows = 88;
        // For dirty rows 0 to 199, the bands are rows 0 to 87, 88 to 175, and a last band of 24
        // rows that min() trims.
        for (int top = dirty.top(); top <= dirty.bottom(); top += bandRows)
            painter.fillRect(QRect(dirty.left(), top, dirty.width(), std::min(bandRows, dirty.bottom() + 1 - top)),
                             gradient);
    }

private:
    std::array<QColor, 4> m_colors;
};

} // namespace

QString cssRgba(QRgb colour)
{
    // Red, green, blue and alpha are each written as 0 to 255 integers.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(qRed(colour))
        .arg(qGreen(colour))
        .arg(qBlue(colour))
        .arg(qAlpha(colour));
}

VelmorantTheme::VelmorantTheme()
    : m_background{QColor(0xFF222222), QColor(0xFF212121), QColor(0xFF121212), QColor(0xFF111111)}
{}

VelmorantTheme::ColorScheme VelmorantTheme::colorScheme() const
{
    // The colours follow the struct's field order. surface uses fromRgba to keep its 0xAA alpha,
    // because QColor(QRgb) makes a colour fully opaque.
    return {QColor(colors::accentMagenta),
            QColor(colors::white),
            QColor(0xFF4CAF50),
            QColor(colors::black),
            QColor(0xFFB00020),
            QColor(colors::white),
            QColor::fromRgba(colors::surfaceCyan),
            QColor(colors::black),
            QColor(colors::white),
            QColor(colors::black)};
}

QFont VelmorantTheme::font(const QString &family, qreal pixelSize, int weight, qreal letterSpacing)
{
    QFont styled(family);
    // setPixelSize takes an int. qRound turns 12.5 into 13.
    styled.setPixelSize(qRound(pixelSize));
    styled.setWeight(QFont::Weight(weight));
    // A spacing of zero keeps the font's default. Anything else adds that many pixels between
    // letters.
    if (letterSpacing != 0)
        styled.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    // Glyph outlines are not fitted to the pixel grid.
    styled.setHintingPreference(QFont::PreferNoHinting);
    return styled;
}

VelmorantTheme::TextTheme VelmorantTheme::textTheme() const
{
    const int bold = QFont::Bold;
    const int normal = QFont::Normal;
    TextTheme styles;
    // Only displayLarge uses MuseoModerno. Every other style is Roboto, bold except the body
    // styles.
    styles.displayLarge = font(museoModerno(), 23, bold);
    styles.displayMedium = font(roboto(), 21, bold);
    styles.displaySmall = font(roboto(), 19, bold);
    styles.headlineLarge = font(roboto(), 22, bold);
    styles.headlineMedium = font(roboto(), 21, bold);
    styles.headlineSmall = font(roboto(), 20, bold);
    styles.titleLarge = font(roboto(), 20, bold);
    styles.titleMedium = font(roboto(), 19, bold);
    styles.titleSmall = font(roboto(), 18, bold);
    styles.bodyLarge = font(roboto(), 18, normal);
    styles.bodyMedium = font(roboto(), 16, normal);
    styles.bodySmall = font(roboto(), 14, normal);
    styles.labelLarge = font(roboto(), 18, bold);
    styles.labelMedium = font(roboto(), 17, bold);
    styles.labelSmall = font(roboto(), 15, bold);
    return styles;
}

QPalette VelmorantTheme::palette() const
{
    const ColorScheme scheme = colorScheme();
    QPalette p;
    // The same colours go into all three colour groups, so inactive and disabled widgets look the
    // same as active ones.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, m_background[0]);
        p.setColor(group, QPalette::WindowText, Qt::white);
        p.setColor(group, QPalette::Base, QColor(colors::cardFill));
        p.setColor(group, QPalette::Text, Qt::white);
        p.setColor(group, QPalette::Button, QColor(colors::panel));
        // Button text and selection use the accent, and selected text uses onPrimary.
        p.setColor(group, QPalette::ButtonText, scheme.primary);
        p.setColor(group, QPalette::Highlight, scheme.primary);
        p.setColor(group, QPalette::HighlightedText, scheme.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, QColor(colors::panel));
        p.setColor(group, QPalette::ToolTipText, Qt::white);
    }
    return p;
}

QString VelmorantTheme::scrollBarStyleSheet()
{
    // A thin cyan handle on no track, like the chips' borders; no arrows.
    return QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }"
                          "QScrollBar::handle:vertical { background: %1; border-radius: 4px;"
                          " min-height: 32px; }"
                          "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {"
                          " background: %2; }"
                          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none;"
                          " background: none; }"
                          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(cssRgba(withAlpha(colors::accentCyan, 70)), cssRgba(withAlpha(colors::accentCyan, 130)));
}

QWidget *VelmorantTheme::getBody(QWidget *child, QWidget *parent) const
{
    // The parent owns the body when one is given; otherwise the caller does. Adding child to the
    // layout reparents it into the body.
    auto *body = new BackgroundBody(m_background, parent);
    auto *layout = new QVBoxLayout(body);
    // This is the 10-pixel inset on every side.
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(child);
    return body;
}

void VelmorantTheme::paintFocusRing(QPainter &painter, const QRectF &box, qreal radius)
{
    // save and restore keep this pen, brush and antialiasing hint out of the caller's later
    // drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(colors::accentMagenta), 2));
    painter.setBrush(Qt::NoBrush);
    // A 2-pixel pen is centred on its path, so insetting by 1 keeps the stroke inside box. For a
    // box from 0 to 100, the path runs from 1 to 99 and the stroke covers 0 to 2 and 98 to 100.
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

int VelmorantTheme::loadBundledFonts()
{
    // Whatever font files the build put into the resources; the build takes every one in assets/fonts.
    const QDir folder(QStringLiteral(":/assets/fonts"));
    int loaded = 0;
    for (const QString &file : folder.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files)) {
        // addApplicationFont returns -1 when a file fails to load, so only the fonts that loaded
        // are counted.
        if (QFontDatabase::addApplicationFont(folder.filePath(file)) >= 0)
            ++loaded;
    }
    return loaded;
}

} // namespace korvane
