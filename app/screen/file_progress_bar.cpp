// SPDX-License-Identifier: MIT
#include "screen/file_progress_bar.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "screen/line_width.h"
#include "screen/overall_progress_bar.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

QFont fileFont()
{
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 10, QFont::Normal);
}

} // namespace

QString filePercentText(double progress)
{
    // Shows a 0 to 1 fraction as a percent with two decimals after the fixed prefix; for example
    // 0.5 gives "50.00%".
    return QStringLiteral("Dosya İndirme: ") + QString::number(progress * 100, 'f', 2) + u'%';
}

QString FileProgressBar::percentTextShown() const
{
    // The painted figure without its prefix, used as the accessible value text.
    return QString::number(m_progress * 100, 'f', 2) + u'%';
}

double FileProgressBar::percentShown() const
{
    // Parses the formatted text back, so the numeric value equals the two-decimal figure shown;
    // for example 0.123456 gives 12.35.
    return QString::number(m_progress * 100, 'f', 2).toDouble();
}

double displayedFileProgress(double fileProgress)
{
    // Only values strictly between 0 and 1 are shown; 0, 1 and anything outside that range give 0,
    // an empty bar.
    return fileProgress > 0.0 && fileProgress < 1.0 ? fileProgress : 0.0;
}

FileProgressBar::FileProgressBar(QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Dosya İndirme"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Display only: clicks pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize FileProgressBar::sizeHint() const
{
    // Height of the label line, a 4-pixel gap and the 3-pixel bar drawn at the bottom.
    return {maximumLineWidth, int(std::ceil(QFontMetricsF(fileFont()).height())) + 4 + 3};
}

QSize FileProgressBar::minimumSizeHint() const
{
    // May shrink to zero width but always keeps its full height.
    return {0, sizeHint().height()};
}

void FileProgressBar::setProgress(double progress)
{
    // An unchanged value skips the repaint.
    if (progress == m_progress)
        return;
    m_progress = progress;
    update();
}

void FileProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal labelHeight = QFontMetricsF(fileFont()).height();
    painter.setFont(fileFont());
    painter.setPen(QColor::fromRgba(withAlpha(colors::white, 0xB3)));
    painter.drawText(QRectF(0, 0, width(), labelHeight), Qt::AlignLeft | Qt::AlignVCenter, filePercentText(m_progress));
    // A 3-pixel strip on the bottom edge, clipped to a radius of 2 so the track and the fill share
    // rounded ends.
    const QRectF bar(0, height() - 3, width(), 3);
    QPainterPath clip;
    clip.addRoundedRect(bar, 2, 2);
    painter.setClipPath(clip);
    painter.fillRect(bar, QColor::fromRgba(withAlpha(colors::white, 0x1A)));
    // fillWidth turns the progress into the filled length, painted amber over the faint track.
    painter.fillRect(QRectF(bar.left(), bar.top(), fillWidth(m_progress, bar.width()), bar.height()),
                     QColor(colors::amber));
}

} // namespace korvane
