// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <QWidget>

namespace korvane {

class WrappedText;

/// The status line: centred lines at most maximumLineWidth wide; a longer text wraps onto further lines, and a
/// word longer than a line is broken inside.
class StatusLine final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusLine)

public:
    explicit StatusLine(QWidget *parent = nullptr);
    ~StatusLine() override;
    void setText(const QString &text);
    QString text() const { return m_text; }
    /// What assistive technology reads: the message the glitch settles on, never a scramble.
    void setSpokenText(const QString &text);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    /// The text as laid out at the current width.
    const WrappedText &wrappedText() const;
    /// Where the lines are drawn, in widget coordinates.
    QRectF textRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    mutable std::unique_ptr<WrappedText> m_layout;
};

} // namespace korvane
