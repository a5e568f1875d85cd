// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

namespace korvane {

class HomeScreen;
struct HomeScreenOptions;

/// The main window: titled, with the home screen as its only content. Closing it ends the program.
class MainWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    MainWindow(HomeScreenOptions options, QWidget *parent = nullptr);
    HomeScreen *screen() const { return m_screen; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    HomeScreen *m_screen;
};

} // namespace korvane
