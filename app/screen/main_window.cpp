// SPDX-License-Identifier: MIT
#include "screen/main_window.h"

#include <QCloseEvent>
#include <QIcon>
#include <QVBoxLayout>

#include "screen/home_screen.h"
#include "screen/my_app.h"

namespace korvane {
namespace {

// Room for the column at its widest line; the minimum still shows the logo, the status and both bars.
constexpr QSize initialWindowSize(720, 760);
constexpr QSize minimumWindowSize(420, 480);

} // namespace

MainWindow::MainWindow(HomeScreenOptions options, QWidget *parent)
    : QWidget(parent), m_screen(new HomeScreen(std::move(options), this))
{
    setWindowTitle(MyApp::title());
    setWindowIcon(QIcon(QStringLiteral(":/assets/icons/com.velmorant.updater.svg")));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_screen);
    resize(initialWindowSize);
    setMinimumSize(minimumWindowSize);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    m_screen->dispose();
    event->accept();
}

} // namespace korvane
