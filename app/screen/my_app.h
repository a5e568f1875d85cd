// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>

#include <QUrl>
#include <QWidget>

namespace korvane {

class HomeScreen;
struct HomeScreenOptions;

/// What the host program hands to the application.
struct PlatformServices
{
    /// The per-user application data folder of the updater; nothing when there is none.
    std::function<std::optional<QString>()> applicationSupportDirectory;
    /// Opens an address (or a folder) with the desktop's default handler; the outcome is ignored.
    std::function<void(const QUrl &)> openUrl;
};

/// The main window: titled, with the home screen as its only content. Closing it ends the program.
class MainWindow final : public QWidget
{
    Q_OBJECT

public:
    MainWindow(HomeScreenOptions options, QWidget *parent = nullptr);
    HomeScreen *screen() const { return m_screen; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    HomeScreen *m_screen;
};

/// The application shell: names the application, installs the theme and opens the window.
class MyApp final
{
public:
    static QString title() { return QStringLiteral("Korvane Eİmza Güncelleyici"); }
    /// Application-wide settings; call once after the QApplication exists.
    static void installTheme();
    static HomeScreenOptions optionsFor(const PlatformServices &services);
};

} // namespace korvane
