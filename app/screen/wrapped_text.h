// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>
#include <QString>
#include <QTextLayout>

namespace korvane {

/// A text laid out in lines of at most `width`: lines break between words, and inside a word only
/// when the word alone is longer than a line, so nothing runs past the width.
class WrappedText final
{
public:
    WrappedText(const QString &text, const QFont &font, Qt::Alignment alignment);

    /// Lays the text out again for `width`; a no-op when the width is unchanged.
    void setWidth(qreal width);
    qreal width() const { return m_width; }
    /// Height of all lines (at least one line, also for an empty text).
    qreal height() const { return m_height; }
    int lineCount() const { return m_layout.lineCount(); }
    /// The text of each line, in order; together they are the whole text.
    QStringList lines() const;
    /// The widest line's natural width.
    qreal naturalWidth() const;
    void draw(QPainter &painter, QPointF topLeft) const;

private:
    QTextLayout m_layout;
    qreal m_width = -1;
    qreal m_height = 0;
};

} // namespace korvane
