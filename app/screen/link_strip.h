// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QAbstractButton>
#include <QList>
#include <QUrl>

#include "screen/accessibility.h"

namespace korvane {

using UrlOpener = std::function<void(const QUrl &)>;

/// The three sites; each chip's label is exactly the address it opens.
struct LinkTarget
{
    QString address;
    QChar icon;
    bool outlined;
};
const QList<LinkTarget> &linkTargets();

/// One link chip: a plate with an icon and the address; no hover or press highlight, and a focus
/// ring only while focused from the keyboard.
class LinkChip final : public QAbstractButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkChip)

public:
    LinkChip(const LinkTarget &target, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    LinkTarget m_target;
    KeyboardFocus m_keyboardFocus;
};

/// The strip of three chips; a click hands the chip's address to `opener` and ignores the outcome.
class LinkStrip final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkStrip)

public:
    explicit LinkStrip(UrlOpener opener, QWidget *parent = nullptr);
    QList<LinkChip *> chips() const { return m_chips; }

private:
    QList<LinkChip *> m_chips;
};

} // namespace korvane
