// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include <QColor>
#include <QFont>
#include <QList>
#include <QPalette>
#include <QWidget>

namespace korvane {

/// The updater's palette, colour scheme, type scale, dialog frame and background body.
class VelmorantTheme final
{
public:
    struct Swatch
    {
        QRgb primary;
        std::array<QRgb, 10> shades; // 50, 100, 200 … 900
    };

    struct ColorScheme
    {
        QColor primary, onPrimary, secondary, onSecondary, error, onError, surface, onSurface, background, onBackground;
    };

    struct TextTheme
    {
        QFont displayLarge, displayMedium, displaySmall;
        QFont headlineLarge, headlineMedium, headlineSmall;
        QFont titleLarge, titleMedium, titleSmall;
        QFont bodyLarge, bodyMedium, bodySmall;
        QFont labelLarge, labelMedium, labelSmall;
        QColor color = Qt::white;
    };

    struct DialogFrame
    {
        QColor background{0xFF1B1F2B};
        qreal radius = 12;
        QColor border{QColor::fromRgba(0x2E00E5FF)};
        int elevation = 8;
        int actionsPadding = 20;
    };

    VelmorantTheme();

    const std::array<QColor, 4> &backgroundColors() const { return m_background; }
    const Swatch &blackSwatch() const { return m_black; }
    const QList<QColor> &accents() const { return m_accents; }
    const Swatch &cyanSwatch() const { return m_cyan; }

    ColorScheme colorScheme() const;
    TextTheme textTheme() const;
    DialogFrame dialogFrame() const { return {}; }
    /// The toolkit palette built from the scheme, the same in light and dark system appearance.
    QPalette palette() const;

    /// The background body: fills its parent with the vertical gradient, `child` inset by 10.
    QWidget *getBody(QWidget *child, QWidget *parent = nullptr) const;

    /// Vertical scroll bars in the theme's colours (the toolkit's default is light on this background).
    static QString scrollBarStyleSheet();

    static QFont font(const QString &family, qreal pixelSize, int weight, qreal letterSpacing = 0);

    // Families of the bundled fonts.
    static QString roboto() { return QStringLiteral("Roboto"); }
    static QString robotoMono() { return QStringLiteral("Roboto Mono"); }
    static QString museoModerno() { return QStringLiteral("MuseoModerno"); }
    static QString materialIcons() { return QStringLiteral("Material Icons"); }
    static QString materialIconsOutlined() { return QStringLiteral("Material Icons Outlined"); }

    /// Registers the bundled fonts from the program's resources; returns how many loaded.
    static int loadBundledFonts();

private:
    std::array<QColor, 4> m_background;
    Swatch m_black;
    QList<QColor> m_accents;
    Swatch m_cyan;
};

/// Colours shared by several screen elements.
namespace colors {
inline constexpr QRgb accentCyan = 0xFF00E5FF;
inline constexpr QRgb cardFill = 0xFF13161E;
} // namespace colors

} // namespace korvane
