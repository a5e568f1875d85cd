// SPDX-License-Identifier: MIT
#include "screen/wrapped_text.h"

#include <cmath>

#include <QFontMetricsF>
#include <QTextOption>

namespace korvane {

WrappedText::WrappedText(const QString &text, const QFont &font, Qt::Alignment alignment) : m_layout(text, font)
{
    QTextOption option(alignment);
    // Lines break between words. A word is split only when it is too long for a line by itself.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);
}

void WrappedText::setWidth(qreal width)
{
    // The width is clamped to at least 1, so an unsized widget's width of 0 still lays out.
    // m_width starts at -1, so the first call always lays out.
    width = std::max<qreal>(1, width);
    if (width == m_width)
        return;
    m_width = width;
    qreal y = 0;
    m_layout.beginLayout();
    for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
        line.setLineWidth(width);
        // Each line sits directly under the one before, at the sum of the earlier lines' heights.
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    m_layout.endLayout();
    // An empty text gives y = 0, so one font line is the floor. The height is rounded up so
    // callers' int conversions never clip, for example 33.2 becomes 34.
    m_height = std::ceil(std::max(y, QFontMetricsF(m_layout.font()).height()));
}

QStringList WrappedText::lines() const
{
    QStringList result;
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        // Each line's start and length slice the whole text, so the slices joined in order give
        // back the whole text.
        result.append(m_layout.text().mid(line.textStart(), line.textLength()));
    }
    return result;
}

qreal WrappedText::naturalWidth() const
{
    qreal widest = 0;
    for (int i = 0; i < m_layout.lineCount(); ++i)
        widest = std::max(widest, m_layout.lineAt(i).naturalTextWidth());
    return widest;
}

void WrappedText::draw(QPainter &painter, QPointF topLeft) const
{
    m_layout.draw(&painter, topLeft);
}

} // namespace korvane
