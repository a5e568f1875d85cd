// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QWidget>

#include "theme/velmorant_theme.h"

class QLayout;
class QPushButton;
class QLabel;
class QTextEdit;

namespace korvane {

/// The failure dialog as an in-window modal overlay: a dimmed barrier that swallows input, a
/// framed panel with the error and one button. "ÇIKIŞ" asks to end the program with exit code 1
/// (exitChosen); a click on the barrier only closes the dialog. From the keyboard "ÇIKIŞ" has the focus, Return or
/// Space press it and Escape does what a click on the barrier does.
class ErrorDialog final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ErrorDialog)

public:
    ErrorDialog(const QString &text, QWidget *parent);

    QPushButton *exitButton() const { return m_exit; }
    QWidget *panel() const { return m_panel; }
    /// The message area: wraps at words, inside a word only when it is longer than a line, and
    /// scrolls when the text is taller than the room the window leaves.
    QTextEdit *message() const { return m_message; }
    QString text() const;

signals:
    void closed();
    /// "ÇIKIŞ" was pressed: the program ends with `exitCode`; follows closed().
    void exitChosen(int exitCode);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLayout *buildTitle(const VelmorantTheme::TextTheme &type);
    QTextEdit *buildMessage(const QString &text, const VelmorantTheme::TextTheme &type);
    QLayout *buildActions(const VelmorantTheme::TextTheme &type, const VelmorantTheme::DialogFrame &frame);
    void fitToParent();
    enum class Then {
        KeepRunning,
        ExitProgram
    };
    /// Hides and deletes the dialog; `then` says whether the program ends with it.
    void dismiss(Then then);

    QWidget *m_panel;
    QLabel *m_title;
    QTextEdit *m_message;
    QImage m_shadow;
    QPointF m_shadowOrigin;
    QSize m_shadowSize;
    qreal m_shadowRatio = 0;
    QPushButton *m_exit;
};

} // namespace korvane
