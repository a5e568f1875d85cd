// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace korvane {

/// The application shell: names the application and installs the theme.
class MyApp final
{
public:
    static QString title() { return QStringLiteral("Korvane Eİmza Güncelleyici"); }
    /// Application-wide settings; call once after the QApplication exists.
    static void installTheme();
};

} // namespace korvane
