// SPDX-License-Identifier: MIT
#include "screen/my_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLocale>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "screen/home_screen.h"
#include "theme/velmorant_theme.h"

namespace korvane {

MainWindow::MainWindow(HomeScreenOptions options, QWidget *parent)
    : QWidget(parent), m_screen(new HomeScreen(std::move(options), this))
{
    setWindowTitle(MyApp::title());
    setWindowIcon(QIcon(QStringLiteral(":/assets/icons/com.velmorant.updater.svg")));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_screen);
    resize(720, 760);
    setMinimumSize(420, 480);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    m_screen->dispose();
    event->accept();
}

void MyApp::installTheme()
{
    VelmorantTheme::loadBundledFonts();
    const VelmorantTheme theme;
    // One look whatever the system's light or dark appearance.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(theme.palette());
    QApplication::setFont(theme.textTheme().bodyMedium);
    QApplication::setApplicationDisplayName(title());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

HomeScreenOptions MyApp::optionsFor(const PlatformServices &services)
{
    HomeScreenOptions options;
    if (services.applicationSupportDirectory)
        options.runConfig.workDirLookup = services.applicationSupportDirectory;
    options.openUrl = services.openUrl;
    return options;
}

} // namespace korvane
