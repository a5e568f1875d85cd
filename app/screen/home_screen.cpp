// SPDX-License-Identifier: MIT
#include "home_screen.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "error_dialog.h"
#include "home_screen_state.h"
#include "logo_card.h"
#include "progress_bars.h"
#include "session_log.h"
#include "velmorant_theme.h"

namespace korvane {
namespace {

QFont statusFont()
{
    return VelmorantTheme::font(VelmorantTheme::robotoMono(), 13, QFont::Medium, 0.5);
}

constexpr int statusWidth = 480;

/// The open-folder control: a cyan folder glyph with a 4-pixel margin; no hover highlight.
class FolderButton final : public QAbstractButton
{
public:
    explicit FolderButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Finder'da aç"));
        setAccessibleName(QStringLiteral("Finder'da aç"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(VelmorantTheme::font(VelmorantTheme::materialIcons(), 14, QFont::Normal));
        painter.setPen(QColor::fromRgba(colors::accentCyan));
        painter.drawText(rect(), Qt::AlignCenter, QString(QChar(0xe2c8))); // folder_open
    }
};

/// A one-line label that ends in an ellipsis when its text does not fit.
class ElidedLabel final : public QLabel
{
public:
    using QLabel::QLabel;
    void setFullText(const QString &text)
    {
        m_full = text;
        setToolTip(text);
        updateGeometry();
        update();
    }
    QString fullText() const { return m_full; }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(m_full) + 2, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {40, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QColor(0xFF5A7A9A));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

/// Holds the logo card's 320 × 260 place in the column; the card itself floats over it, larger, so
/// that its halo is not clipped, and beneath the other elements.
class LogoSlot final : public QWidget
{
public:
    explicit LogoSlot(LogoCard *card) : m_card(card)
    {
        setFixedSize(320, 260);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void moveEvent(QMoveEvent *) override { place(); }
    void resizeEvent(QResizeEvent *) override { place(); }
    void showEvent(QShowEvent *) override { place(); }

private:
    void place()
    {
        QWidget *host = parentWidget();
        if (!host)
            return;
        if (m_card->parentWidget() != host) {
            m_card->setParent(host);
            m_card->show();
        }
        const int m = LogoCard::overflow;
        m_card->setGeometry(geometry().adjusted(-m, -m, m, m));
        m_card->lower();
    }

    LogoCard *m_card;
};

} // namespace

StatusLine::StatusLine(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMaximumWidth(statusWidth);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusLine::setText(const QString &text)
{
    if (text == m_text)
        return;
    const bool reflow = heightForWidth(width()) != heightForWidth(width(), text);
    m_text = text;
    if (reflow)
        updateGeometry();
    update();
}

int StatusLine::heightForWidth(int width) const
{
    return heightForWidth(width, m_text);
}

int StatusLine::heightForWidth(int width, const QString &text) const
{
    const QFontMetrics metrics(statusFont());
    const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                              Qt::AlignHCenter | Qt::TextWordWrap, text.isEmpty() ? QStringLiteral(" ") : text);
    return bounds.height();
}

QSize StatusLine::sizeHint() const
{
    return {statusWidth, heightForWidth(statusWidth)};
}

void StatusLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(statusFont());
    painter.setPen(QColor(0xFFCCDDEE));
    painter.drawText(rect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, m_text);
}

HomeScreen::HomeScreen(HomeScreenOptions options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)),
      m_state(new HomeScreenState(m_options.time, m_options.seed ? m_options.seed : std::random_device{}(), this))
{
    if (m_options.logoAssets[0].isEmpty())
        m_options.logoAssets = LogoCard::defaultAssets();

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);

    m_column = new QWidget;
    m_column->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(m_column);
    outer->setContentsMargins(40, 32, 40, 32);
    outer->setSpacing(0);

    m_logo = new LogoCard(m_state, m_options.logoAssets);
    m_status = new StatusLine;
    m_overall = new OverallProgressBar;
    m_file = new FileProgressBar;
    m_links = new LinkStrip(m_options.openUrl);

    m_logLine = new QWidget;
    auto *logRow = new QHBoxLayout(m_logLine);
    logRow->setContentsMargins(0, 0, 0, 0);
    logRow->setSpacing(6);
    auto *label = new ElidedLabel;
    label->setFont(VelmorantTheme::font(VelmorantTheme::robotoMono(), 10, QFont::Normal));
    m_logLabel = label;
    m_folder = new FolderButton(m_logLine);
    logRow->addStretch(1);
    logRow->addWidget(m_logLabel, 0);
    logRow->addWidget(m_folder, 0);
    logRow->addStretch(1);
    m_logLine->hide();
    connect(m_folder, &QAbstractButton::clicked, this, [this] {
        // Opens the folder that holds the log, not the file; the outcome is ignored.
        if (m_options.openUrl)
            m_options.openUrl(QUrl::fromLocalFile(QFileInfo(m_state->logPath()).absolutePath()));
    });

    // The column: gaps 40, 20, 16, 24, 12 between the six elements; the overall bar's glow margin
    // is taken out of its neighbouring gaps.
    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    auto *logoSlot = new LogoSlot(m_logo);
    column->addWidget(logoSlot, 0, Qt::AlignHCenter);
    column->addSpacing(40);
    column->addWidget(m_status);
    column->addSpacing(20 - OverallProgressBar::glowMargin);
    column->addWidget(m_overall);
    column->addSpacing(16 - OverallProgressBar::glowMargin);
    column->addWidget(m_file);
    column->addSpacing(24);
    column->addWidget(m_links);
    column->addSpacing(12);
    column->addWidget(m_logLine);
    auto *centred = new QHBoxLayout;
    centred->addStretch(1);
    auto *columnHolder = new QWidget;
    columnHolder->setLayout(column);
    columnHolder->setMaximumWidth(statusWidth + 2 * OverallProgressBar::glowMargin);
    QSizePolicy holderPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    holderPolicy.setHeightForWidth(true);
    columnHolder->setSizePolicy(holderPolicy);
    centred->addWidget(columnHolder, 100);
    centred->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(centred);
    outer->addStretch(1);
    m_scroll->setWidget(m_column);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(VelmorantTheme().getBody(m_scroll));

    m_state->setErrorDialog([this](const QString &text) { return showErrorDialog(text); });
    m_state->setStartUpdate([this] {
        // Fire and forget: the run reports through the state and ends the process itself.
        startUpdateProcess(m_options.runConfig, QPointer<UpdateView>(m_state), m_state->sessionLog());
    });
    connect(m_logo, &LogoCard::painted, m_state, &HomeScreenState::frameDrawn);

    m_state->initialise();
    rebuild();
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setInterval(16);
    connect(&m_frameTimer, &QTimer::timeout, this, &HomeScreen::frame);
    if (m_options.startClock)
        m_frameTimer.start();
}

HomeScreen::~HomeScreen()
{
    dispose();
}

void HomeScreen::frame()
{
    m_state->tick();
    if (m_state->takeRebuildRequest())
        rebuild();
    // The overall bar moves between rebuilds only while its shimmer shows.
    if (shimmerVisible(m_state->progress()))
        m_overall->setValues(m_state->progress(), m_state->shimmer());
    m_logo->update();
}

void HomeScreen::rebuild()
{
    m_status->setText(m_state->statusText());
    m_overall->setValues(m_state->progress(), m_state->shimmer());
    m_file->setProgress(displayedFileProgress(m_state->fileProgress()));
    const QString path = m_state->logPath();
    if (!path.isEmpty()) {
        static_cast<ElidedLabel *>(m_logLabel)->setFullText(QStringLiteral("Log: ") + path);
        m_logLine->show();
    }
}

void HomeScreen::dispose()
{
    m_frameTimer.stop();
    m_state->dispose();
}

QCoro::Task<> HomeScreen::showErrorDialog(const QString &text)
{
    QWidget *host = window();
    auto *dialog = new ErrorDialog(text, m_options.exitProcess, host);
    // The screen beneath takes no input while the dialog is open.
    m_scroll->setEnabled(false);
    QPointer<HomeScreen> self(this);
    co_await qCoro(dialog, &ErrorDialog::closed);
    if (self)
        m_scroll->setEnabled(true);
}

} // namespace korvane
