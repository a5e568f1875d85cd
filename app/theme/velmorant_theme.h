// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

class QPainter;

namespace korvane {

/// The screen's colours. A colour at another opacity is written withAlpha(colour, alpha).
namespace colors {
inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb black = 0xFF000000;
inline constexpr QRgb accentCyan = 0xFF00E5FF; // halo, borders, the overall percent, the folder glyph
inline constexpr QRgb deepCyan = 0xFF00B8CC; // where the overall bar's fill starts
inline constexpr QRgb signalGreen = 0xFF69FF47; // where the fill ends above 90 %
inline constexpr QRgb amber = 0xFFFFD740; // the file bar's fill
inline constexpr QRgb barTrack = 0xFF252C3D; // the overall bar's track
inline constexpr QRgb cardFill = 0xFF13161E; // the logo card, its fallback and the link chips
inline constexpr QRgb panel = 0xFF1B1F2B; // the dialog, buttons and tooltips
inline constexpr QRgb statusText = 0xFFCCDDEE;
inline constexpr QRgb chipText = 0xFF7A8BAA;
inline constexpr QRgb logText = 0xFF5A7A9A;
inline constexpr QRgb errorRed = 0xFFFF5370; // the dialog's icon
inline constexpr QRgb accentMagenta = 0xFFAD1457; // the theme's accent: primary, the dialog's button
inline constexpr QRgb surfaceCyan = 0xAA00BCD4; // the scheme's surface, wholly covered by the background body
} // namespace colors

/// `colour` with its alpha replaced.
constexpr QRgb withAlpha(QRgb colour, int alpha)
{
    return (colour & 0x00FFFFFFu) | (QRgb(alpha) << 24);
}

/// `colour` as a style sheet writes it: "rgba(r, g, b, a)".
QString cssRgba(QRgb colour);

/// The updater's palette, colour scheme, type scale, dialog frame and background body.
class VelmorantTheme final
{
public:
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
        QColor background{colors::panel};
        qreal radius = 12;
        QColor border{QColor::fromRgba(withAlpha(colors::accentCyan, 0x2E))};
        int elevation = 8;
        int actionsPadding = 20;
    };

    VelmorantTheme();

    const std::array<QColor, 4> &backgroundColors() const { return m_background; }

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

    /// The keyboard focus ring: 2 pixels in the accent, just inside `box`, rounded like the control.
    static void paintFocusRing(QPainter &painter, const QRectF &box, qreal radius);

    // Families of the bundled fonts.
    static QString roboto() { return QStringLiteral("Roboto"); }
    static QString robotoMono() { return QStringLiteral("Roboto Mono"); }
    static QString museoModerno() { return QStringLiteral("MuseoModerno"); }
    static QString materialIcons() { return QStringLiteral("Material Icons"); }
    static QString materialIconsOutlined() { return QStringLiteral("Material Icons Outlined"); }

    /// Registers every font file bundled in the program's resources; returns how many loaded.
    static int loadBundledFonts();

private:
    std::array<QColor, 4> m_background;
};
} // namespace korvane
