// SPDX-License-Identifier: MIT
#include "screen/centered_flow_layout.h"

#include <QWidget>

namespace korvane {

// Zero margins, so arrange places items from the edge of the given rect.
CenteredFlowLayout::CenteredFlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent)
    : QLayout(parent), m_horizontal(horizontalSpacing), m_vertical(verticalSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

CenteredFlowLayout::~CenteredFlowLayout()
{
    // The layout owns its items; takeAt hands ownership back to the caller.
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
        // One unwrapped row: the widths plus spacing between neighbours, and the height of the
        // tallest item.
        width += item->sizeHint().width() + (width > 0 ? m_horizontal : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
}

QSize CenteredFlowLayout::minimumSize() const
{
    // The largest minimum width and height of any single item, since any item may end up alone on
    // a run.
    QSize size;
    for (const QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

int CenteredFlowLayout::heightForWidth(int width) const
{
    // A dry run of arrange with apply false: no item moves, only the total height is measured.
    return arrange(QRect(0, 0, width, 0), false);
}

void CenteredFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Returns the height of all runs together. Example: width 300, spacing 10, three items 120 wide:
// the first two need 250, the third would need 380 and starts a new run; run one is offset by 25
// and run two by 90.
int CenteredFlowLayout::arrange(const QRect &rect, bool apply) const
{
    // Fill runs greedily in order, then centre each run in the width.
    QList<QList<QLayoutItem *>> runs{{}};
    int runWidth = 0;
    for (QLayoutItem *item : m_items) {
        const int w = item->sizeHint().width();
        const int needed = runs.last().isEmpty() ? w : runWidth + m_horizontal + w;
        // An item wider than the whole rect still gets a run of its own instead of being dropped.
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
        // The max keeps an overwide run flush left instead of starting at a negative offset.
        int x = rect.x() + std::max(0, (rect.width() - total) / 2);
        for (QLayoutItem *item : run) {
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), item->sizeHint()));
            x += item->sizeHint().width() + m_horizontal;
        }
        y += height + m_vertical;
    }
    // Subtracts the spacing that was added after the last run.
    return y - rect.y() - m_vertical;
}

} // namespace korvane
