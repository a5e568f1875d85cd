// SPDX-License-Identifier: MIT
#include "screen/link_strip.h"

#include <QKeyEvent>
#include <QPainter>

#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

QFont labelFont()
{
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
    static const QList<LinkTarget> targets{
        {QStringLiteral("https://korvane.velmorant.com"), QChar(0xe2bd), true}, // cloud, outlined
        {QStringLiteral("https://www.quennick.com"), QChar(0xe2bd), true}, // cloud, outlined
        {QStringLiteral("https://www.velmorant.com"), QChar(0xe894), false}, // language
    };
    return targets;
}

CenteredFlowLayout::CenteredFlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent)
    : QLayout(parent), m_horizontal(horizontalSpacing), m_vertical(verticalSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

CenteredFlowLayout::~CenteredFlowLayout()
{
    qDeleteAll(m_items);
}

void CenteredFlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *CenteredFlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

QSize CenteredFlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem *item : m_items) {
        width += item->sizeHint().width() + (width > 0 ? m_horizontal : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
}

QSize CenteredFlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

int CenteredFlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

void CenteredFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int CenteredFlowLayout::arrange(const QRect &rect, bool apply) const
{
    // Fill runs greedily in order, then centre each run in the width.
    QList<QList<QLayoutItem *>> runs{{}};
    int runWidth = 0;
    for (QLayoutItem *item : m_items) {
        const int w = item->sizeHint().width();
        const int needed = runs.last().isEmpty() ? w : runWidth + m_horizontal + w;
        if (!runs.last().isEmpty() && needed > rect.width()) {
            runs.append(QList<QLayoutItem *>());
            runWidth = w;
        } else {
            runWidth = needed;
        }
        runs.last().append(item);
    }
    int y = rect.y();
    for (const auto &run : runs) {
        if (run.isEmpty())
            continue;
        int total = 0;
        int height = 0;
        for (const QLayoutItem *item : run) {
            total += item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
        }
        total += m_horizontal * int(run.size() - 1);
        int x = rect.x() + std::max(0, (rect.width() - total) / 2);
        for (QLayoutItem *item : run) {
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), item->sizeHint()));
            x += item->sizeHint().width() + m_horizontal;
        }
        y += height + m_vertical;
    }
    return y - rect.y() - m_vertical;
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
    const int content = 12 + 5 + label.horizontalAdvance(text());
    return {10 + content + 10, 5 + std::max(12, label.height()) + 5};
}

void LinkChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(withAlpha(colors::accentCyan, 0x2E)), 1));
    painter.setBrush(QColor::fromRgba(colors::cardFill));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.setPen(QColor(colors::chipText));
    painter.setFont(iconFont(m_target.outlined));
    painter.drawText(QRectF(10, 0, 12, height()), Qt::AlignCenter, QString(m_target.icon));
    painter.setFont(labelFont());
    painter.drawText(QRectF(10 + 12 + 5, 0, width() - 27 - 10, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void LinkChip::keyPressEvent(QKeyEvent *event)
{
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
        connect(chip, &QAbstractButton::clicked, this, [opener, address = target.address] {
            if (opener)
                opener(QUrl(address));
        });
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

} // namespace korvane
