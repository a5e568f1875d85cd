// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

namespace korvane {

/// "Dosya İndirme: {percent}%" with two decimals.
QString filePercentText(double progress);
/// What the layout hands the file bar: the value strictly between 0 and 1, else 0.
double displayedFileProgress(double fileProgress);

/// The per-file bar: two-decimal percent over a thin amber bar as wide as it is given.
class FileProgressBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileProgressBar)

public:
    explicit FileProgressBar(QWidget *parent = nullptr);
    void setProgress(double progress);
    double progress() const { return m_progress; }
    /// The percent as the label shows it, to two decimals.
    double percentShown() const;
    QString percentTextShown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_progress = 0.0;
};

} // namespace korvane
