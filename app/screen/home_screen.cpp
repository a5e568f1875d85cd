// SPDX-License-Identifier: MIT
#include "screen/home_screen.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "screen/accessibility.h"
#include "screen/error_dialog.h"
#include "screen/file_progress_bar.h"
#include "screen/home_screen_state.h"
#include "screen/logo_card.h"
#include "screen/overall_progress_bar.h"
#include "screen/run_status.h"
#include "screen/status_line.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

// The surface's paddings: at the left and right, and at the top and bottom.
constexpr int sidePadding = 40;
constexpr int endPadding = 32;
// The gaps below each element of the column, top to bottom.
constexpr int logoGap = 40;
constexpr int statusGap = 20;
constexpr int overallBarGap = 16;
constexpr int fileBarGap = 24;
constexpr int linkStripGap = 12;

/// The open-folder control's tooltip and name, in the words of the desktop's file manager.
QString folderActionText()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("Finder'da aç");
#else
    return QStringLiteral("Klasörü aç");
#endif
}

/// The open-folder control: a cyan folder glyph with a 4-pixel margin; no hover highlight.
class FolderButton final : public QAbstractButton
{
public:
    explicit FolderButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        setToolTip(folderActionText());
        setAccessibleName(folderActionText());
        setAccessibleDescription(QStringLiteral("Günlük dosyasının bulunduğu klasörü açar"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(VelmorantTheme::font(VelmorantTheme::materialIcons(), 14, QFont::Normal));
        painter.setPen(QColor::fromRgba(colors::accentCyan));
        painter.drawText(rect(), Qt::AlignCenter, QString(QChar(0xe2c8))); // folder_open
        if (m_keyboardFocus.ringVisible(this))
            VelmorantTheme::paintFocusRing(painter, rect(), 4);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Return as well as Space, like the link chips.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent *event) override
    {
        m_keyboardFocus.focusedBy(event->reason());
        QAbstractButton::focusInEvent(event);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        m_keyboardFocus.pressed();
        QAbstractButton::mousePressEvent(event);
    }

private:
    KeyboardFocus m_keyboardFocus;
};

/// A one-line label that ends in an ellipsis when its text does not fit.
class ElidedLabel final : public QLabel
{
public:
    using QLabel::QLabel;
    void setFullText(const QString &text)
    {
        if (text == m_full)
            return;
        m_full = text;
        setToolTip(text);
        setAccessibleName(text); // painted by hand: QLabel's own text stays empty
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
        painter.setPen(QColor(colors::logText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

private:
    QString m_full;
};

/// Holds the logo card's layout place in the column; the card floats over it on the surface,
/// larger, so that its halo is not clipped, and beneath the other elements.
class LogoSlot final : public QWidget
{
public:
    LogoSlot(LogoCard *card, QWidget *surface) : m_card(card), m_surface(surface)
    {
        setFixedSize(LogoCard::layoutSize);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        markDecorative(this);
    }

    /// Also follows `widget` (the column, which moves the slot without moving it within itself).
    void follow(QWidget *widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            place();
        return QWidget::eventFilter(watched, event);
    }
    void moveEvent(QMoveEvent *) override { place(); }
    void resizeEvent(QResizeEvent *) override { place(); }
    void showEvent(QShowEvent *) override { place(); }

private:
    void place()
    {
        const QSize extent = m_card->sizeHint();
        const QPoint corner = mapTo(m_surface, QPoint(0, 0));
        m_card->setGeometry(
            QRect(corner + QPoint((width() - extent.width()) / 2, (height() - extent.height()) / 2), extent));
        m_card->lower();
    }

    LogoCard *m_card;
    QWidget *m_surface;
};

/// The scrolled surface: paddings around the column, and beneath the elements what reaches beyond
/// them: the overall bar's glow (the logo card paints its own halo, floating beneath the column).
class Surface final : public QWidget
{
public:
    Surface() { setAutoFillBackground(false); }

    /// `bar` lies in `column`; a move of either moves the glow.
    void setGlowSource(OverallProgressBar *bar, QWidget *column)
    {
        m_bar = bar;
        bar->installEventFilter(this);
        column->installEventFilter(this);
        connect(bar, &OverallProgressBar::glowChanged, this, [this] { refreshGlow(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            refreshGlow();
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        if (!m_bar || m_glow.isEmpty() || !event->rect().intersects(m_glow))
            return;
        QPainter painter(this);
        painter.translate(m_bar->mapTo(this, QPoint(0, 0)));
        m_bar->paintGlow(painter);
    }

private:
    void refreshGlow()
    {
        // The old and the new place of the glow: the parts outside the bar are this widget's.
        const QRect glow = m_bar->glowRect().translated(m_bar->mapTo(this, QPoint(0, 0)));
        if (glow == m_glow)
            return;
        update(m_glow);
        update(glow);
        m_glow = glow;
    }

    OverallProgressBar *m_bar = nullptr;
    QRect m_glow;
};

/// A vertical scroll bar in the theme's colours laid over the right padding, so the column keeps
/// its place whether the bar shows or not; it mirrors the scroll area's own, hidden bar.
class OverlayScrollBar final : public QScrollBar
{
public:
    explicit OverlayScrollBar(QScrollArea *area) : QScrollBar(Qt::Vertical, area), m_area(area)
    {
        setStyleSheet(VelmorantTheme::scrollBarStyleSheet());
        setCursor(Qt::ArrowCursor);
        QScrollBar *inner = area->verticalScrollBar();
        connect(inner, &QScrollBar::rangeChanged, this, [this, inner](int minimum, int maximum) {
            setPageStep(inner->pageStep());
            setSingleStep(inner->singleStep());
            setRange(minimum, maximum);
            setVisible(maximum > minimum);
        });
        connect(inner, &QScrollBar::valueChanged, this, &QScrollBar::setValue);
        connect(this, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        area->installEventFilter(this);
        hide();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_area && event->type() == QEvent::Resize) {
            setGeometry(m_area->width() - 8 - 6, 6, 8, std::max(0, m_area->height() - 12));
            raise();
        }
        return QScrollBar::eventFilter(watched, event);
    }

private:
    QScrollArea *m_area;
};

} // namespace

HomeScreen::HomeScreen(HomeScreenOptions options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)),
      m_state(new HomeScreenState(m_options.time, m_options.seed ? m_options.seed : std::random_device{}(), this)),
      m_runStatus(new RunStatus(this))
{
    if (m_options.logoAssets[0].isEmpty())
        m_options.logoAssets = LogoCard::defaultAssets();

    buildScrollArea();
    auto *surface = new Surface;
    m_surface = surface;
    buildElements();
    buildColumn();
    surface->setGlowSource(m_overall, m_column);
    buildSurface();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(VelmorantTheme().getBody(m_scroll));

    connectState();
    m_state->initialise();
    m_status->setSpokenText(m_runStatus->statusMessage());
    m_runStatus->takeNewStatuses();
    rebuild();
    startFrameClock();
    // The status line holds the focus at start: a screen reader reads the status, and the first Tab
    // reaches the first chip.
    m_status->setFocus(Qt::OtherFocusReason);
}

void HomeScreen::buildScrollArea()
{
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // the overlay bar stands in for it
    // Tab stops only at the controls; following the focus scrolls them into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scrollBar = new OverlayScrollBar(m_scroll);
}

void HomeScreen::buildElements()
{
    m_logo = new LogoCard(m_state, m_options.logoAssets, m_surface);
    m_logo->setPrivateMargin(logoGap);
    m_status = new StatusLine;
    m_announcer = new Announcer(m_status, m_options.time);
    m_overall = new OverallProgressBar;
    m_file = new FileProgressBar;
    m_links = new LinkStrip(m_options.openUrl);
    buildLogLine();
}

void HomeScreen::buildLogLine()
{
    m_logLine = new QWidget;
    auto *logRow = new QHBoxLayout(m_logLine);
    logRow->setContentsMargins(0, 0, 0, 0);
    logRow->setSpacing(6);
    auto *label = new ElidedLabel(m_logLine); // first child: read before the control
    label->setFont(VelmorantTheme::font(VelmorantTheme::robotoMono(), 10, QFont::Normal));
    m_logLabel = label;
    m_folder = new FolderButton(m_logLine);
    logRow->addWidget(m_logLabel, 1);
    logRow->addWidget(m_folder, 0);
    m_logLine->hide();
    connect(m_folder, &QAbstractButton::clicked, this, [this] {
        // Opens the folder that holds the log, not the file; the outcome is ignored.
        if (m_options.openUrl)
            m_options.openUrl(QUrl::fromLocalFile(QFileInfo(m_runStatus->logPath()).absolutePath()));
    });
}

void HomeScreen::buildColumn()
{
    // The file bar and the link strip take the column's width; the others are centred at their own.
    m_column = new QWidget;
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *logoSlot = new LogoSlot(m_logo, m_surface);
    logoSlot->follow(m_column);
    column->addWidget(logoSlot, 0, Qt::AlignHCenter);
    column->addSpacing(logoGap);
    column->addWidget(m_status);
    column->addSpacing(statusGap);
    column->addWidget(m_overall, 0, Qt::AlignHCenter);
    column->addSpacing(overallBarGap);
    column->addWidget(m_file);
    column->addSpacing(fileBarGap);
    column->addWidget(m_links);
    column->addSpacing(linkStripGap);
    column->addWidget(m_logLine, 0, Qt::AlignHCenter);
}

void HomeScreen::buildSurface()
{
    // The column centred, both ways, in what the paddings leave.
    auto *outer = new QVBoxLayout(m_surface);
    outer->setContentsMargins(sidePadding, endPadding, sidePadding, endPadding);
    outer->setSpacing(0);
    outer->addStretch(1);
    outer->addWidget(m_column);
    outer->addStretch(1);
    m_scroll->setWidget(m_surface);
    m_surface->setAutoFillBackground(false); // setWidget turned it on; the body's gradient shows through
}

void HomeScreen::connectState()
{
    connect(m_logo, &LogoCard::painted, m_state, &HomeScreenState::frameDrawn);
    connect(m_state, &HomeScreenState::fadeInDrawn, this, &HomeScreen::logoFadedIn);
    // A status is stored at once; the line shows it through the glitch.
    connect(m_runStatus, &RunStatus::changed, m_state, &HomeScreenState::requestRebuild);
    connect(m_runStatus, &RunStatus::statusShown, m_state, &HomeScreenState::startGlitch);
    connect(m_runStatus, &RunStatus::errorRaised, this, &HomeScreen::openErrorDialog);
}

void HomeScreen::startFrameClock()
{
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setInterval(kFrameInterval);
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
    // Each element repaints only what this frame changed on it.
    m_overall->setValues(m_runStatus->progress(), m_state->shimmer());
    m_logo->advance();
    tellScreenReader();
}

void HomeScreen::tellScreenReader()
{
    if (QAccessible::isActive()) {
        m_announcer->progress(m_overall, overallPercentText(m_overall->progress()), m_overall->percentShown());
        m_announcer->progress(m_file, m_file->percentTextShown(), m_file->percentShown());
    }
    // Statuses last, so that a bar's value never cuts one short. The status line is named once a
    // frame: its name is what "where am I" reads, the announcements are what is spoken.
    const QStringList statuses = m_runStatus->takeNewStatuses();
    if (statuses.isEmpty())
        return;
    m_status->setSpokenText(statuses.last());
    for (const QString &message : statuses)
        m_announcer->announce(message);
}

void HomeScreen::rebuild()
{
    m_status->setText(m_state->statusText());
    m_overall->setValues(m_runStatus->progress(), m_state->shimmer());
    m_file->setProgress(displayedFileProgress(m_runStatus->fileProgress()));
    const QString path = m_runStatus->logPath();
    if (!path.isEmpty()) {
        static_cast<ElidedLabel *>(m_logLabel)->setFullText(QStringLiteral("Log: ") + path);
        m_logLine->show();
    }
}

void HomeScreen::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_frameTimer.stop();
    m_runStatus->detach();
    m_state->dispose();
    emit disposed();
}

void HomeScreen::openErrorDialog(const QString &text)
{
    auto *dialog = new ErrorDialog(text, window());
    // The screen beneath takes no input while the dialog is open.
    m_scroll->setEnabled(false);
    connect(dialog, &ErrorDialog::closed, this, [this] {
        m_scroll->setEnabled(true);
        // The status line takes the focus: the screen reader reads the error status, and "where am
        // I" reads it again.
        m_status->setFocus(Qt::OtherFocusReason);
    });
    // After the screen took input again: the run goes on from its dialog.
    connect(dialog, &ErrorDialog::closed, m_runStatus, &RunStatus::errorDialogClosed);
    connect(dialog, &ErrorDialog::exitChosen, this, &HomeScreen::exitChosen);
}

} // namespace korvane
