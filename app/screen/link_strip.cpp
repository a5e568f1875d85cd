// SPDX-License-Identifier: MIT
#include "screen/link_strip.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

#include "screen/centered_flow_layout.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

QFont labelFont()
{
    // Both sizeHint() and paintEvent() use this font, so the measured label width matches the
    // drawn one.
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 11, QFont::Normal, 0.4);
}

QFont iconFont(bool outlined)
{
    return VelmorantTheme::font(outlined ? VelmorantTheme::materialIconsOutlined() : VelmorantTheme::materialIcons(),
                                12, QFont::Normal);
}

} // namespace

const QList<LinkTarget> &linkTargets()
{
    // The list is built once. Its order sets the order of the chips in the strip and so their Tab
    // order.
    static const QList<LinkTarget> targets{
        {QStringLiteral("https://korvane.velmorant.com"), QChar(0xe2bd), true}, // cloud, outlined
        {QStringLiteral("https://www.quennick.com"), QChar(0xe2bd), true}, // cloud, outlined
        {QStringLiteral("https://www.velmorant.com"), QChar(0xe894), false}, // language
    };
    return targets;
}

LinkChip::LinkChip(const LinkTarget &target, QWidget *parent) : QAbstractButton(parent), m_target(target)
{
    setText(target.address);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(target.address);
}

QSize LinkChip::sizeHint() const
{
    const QFontMetrics label(labelFont());
    // The content is a 12 px icon cell, a 5 px gap and the label's advance. It gets 10 px padding
    // at each side and 5 px above and below, and is at least 12 px tall for the icon. For example,
    // a label 200 px wide gives a chip 237 px wide.
    const int content = 12 + 5 + label.horizontalAdvance(text());
    return {10 + content + 10, 5 + std::max(12, label.height()) + 5};
}

void LinkChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(withAlpha(colors::accentCyan, 0x2E)), 1));
    painter.setBrush(QColor::fromRgba(colors::cardFill));
    // The half-pixel inset keeps the 1 px antialiased border inside the widget instead of half
    // clipped at its edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.setPen(QColor(colors::chipText));
    painter.setFont(iconFont(m_target.outlined));
    painter.drawText(QRectF(10, 0, 12, height()), Qt::AlignCenter, QString(m_target.icon));
    painter.setFont(labelFont());
    // The label box starts at 27 (10 + 12 + 5) and leaves the same 10 px padding at the right.
    painter.drawText(QRectF(10 + 12 + 5, 0, width() - 27 - 10, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (m_keyboardFocus.ringVisible(this))
        VelmorantTheme::paintFocusRing(painter, rect(), 6);
}

void LinkChip::focusInEvent(QFocusEvent *event)
{
    // Recording the focus reason lets the ring show only for keyboard focus, not after a click.
    m_keyboardFocus.focusedBy(event->reason());
    QAbstractButton::focusInEvent(event);
}

void LinkChip::mousePressEvent(QMouseEvent *event)
{
    m_keyboardFocus.pressed();
    QAbstractButton::mousePressEvent(event);
}

void LinkChip::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter click the chip; every other key, Space included, goes to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

LinkStrip::LinkStrip(UrlOpener opener, QWidget *parent) : QWidget(parent)
{
    auto *layout = new CenteredFlowLayout(12, 8, this);
    for (const LinkTarget &target : linkTargets()) {
        auto *chip = new LinkChip(target, this);
        layout->addWidget(chip);
        m_chips.append(chip);
        // The opener and the address are captured by value, so each chip opens its own address. A
        // null opener makes the click do nothing.
        connect(chip, &QAbstractButton::clicked, this, [opener, address = target.address] {
            if (opener)
                opener(QUrl(address));
        });
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the column's layout ask for the strip's height at the width it gives,
    // rather than at one fixed height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

} // namespace korvane
