// SPDX-License-Identifier: MIT
#include "screen/my_app.h"

#include <QApplication>
#include <QLocale>
#include <QStyleFactory>

#include "screen/accessibility.h"
#include "theme/velmorant_theme.h"

namespace korvane {

// Touches process-wide QApplication state, so a QApplication must already exist; the bundled fonts
// are loaded before the theme is built and its body font applied.
void MyApp::installTheme()
{
    VelmorantTheme::loadBundledFonts();
    const VelmorantTheme theme;
    // One look whatever the system's light or dark appearance.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(theme.palette());
    QApplication::setFont(theme.textTheme().bodyMedium);
    QApplication::setApplicationDisplayName(title());
    // Number and text formatting follow English (United States), and the layout is forced
    // left-to-right, whatever the system's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    installAccessibility();
}

} // namespace korvane
