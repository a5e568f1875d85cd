// SPDX-License-Identifier: MIT
#include "screen/status_line.h"

#include <QPainter>

#include "screen/line_width.h"
#include "screen/wrapped_text.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

QFont statusFont()
{
    // Roboto Mono at 13 px, medium weight, 0.5 px letter spacing. Every height here is measured
    // with this font, so the hints, the layout and the painting stay in step.
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 13, QFont::Medium, 0.5);
}

} // namespace

StatusLine::StatusLine(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lets a layout give the line more height as a narrower width wraps the text onto more lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Holds the focus at start and after the error dialog, so that "where am I" reads the status;
    // never a Tab stop.
    setFocusPolicy(Qt::ClickFocus);
}

StatusLine::~StatusLine() = default;

void StatusLine::setSpokenText(const QString &text)
{
    if (text != accessibleName())
        setAccessibleName(text); // spoken while the line has the focus
}

void StatusLine::setText(const QString &text)
{
    if (text == m_text)
        return;
    // The height is taken before the text changes. updateGeometry then runs only when the wrapped
    // height differs, for example a one-line status that now needs two lines. A new status of the
    // same height just repaints.
    const int before = heightForWidth(width());
    m_text = text;
    // Dropping the layout makes the next wrappedText() build it again from the new text.
    m_layout.reset();
    if (heightForWidth(width()) != before)
        updateGeometry();
    update();
}

const WrappedText &StatusLine::wrappedText() const
{
    // Built once and kept. setWidth returns at once when the width is unchanged, so repeated calls
    // at one width cost a comparison.
    if (!m_layout)
        m_layout = std::make_unique<WrappedText>(m_text, statusFont(), Qt::AlignHCenter);
    m_layout->setWidth(std::min(width(), maximumLineWidth));
    return *m_layout;
}

QRectF StatusLine::textRect() const
{
    const qreal lineWidth = std::min(width(), maximumLineWidth);
    // The capped column is centred. For example, a widget 800 wide with a 600 cap starts the lines
    // at x = 100.
    return {(width() - lineWidth) / 2, 0, lineWidth, wrappedText().height()};
}

int StatusLine::heightForWidth(int width) const
{
    // Only the current width uses the kept layout. A layout probing other widths gets a throwaway
    // one, so the kept layout stays at the real width.
    if (width == this->width())
        return int(wrappedText().height());
    WrappedText text(m_text, statusFont(), Qt::AlignHCenter);
    text.setWidth(std::min(width, maximumLineWidth));
    return int(text.height());
}

QSize StatusLine::sizeHint() const
{
    return {maximumLineWidth, heightForWidth(maximumLineWidth)};
}

QSize StatusLine::minimumSizeHint() const
{
    // No minimum width, since the text wraps and breaks inside words. One line of the font is the
    // floor, matching WrappedText's at-least-one-line height.
    return {0, QFontMetrics(statusFont()).height()};
}

void StatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(QColor(colors::statusText));
    wrappedText().draw(painter, textRect().topLeft());
}

} // namespace korvane
