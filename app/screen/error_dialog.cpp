// SPDX-License-Identifier: MIT
#include "screen/error_dialog.h"

#include <cmath>
#include <memory>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "screen/accessibility.h"
#include "screen/shadow.h"
#include "theme/velmorant_theme.h"

namespace korvane {
namespace {

constexpr int horizontalPadding = 24;
constexpr int topPadding = 24;
constexpr int titleGap = 16;
constexpr int iconSize = 22;
constexpr int iconGap = 10;
// A Material dialog: 560 wide at most, 240 at least, with 40 of the window clear on each side. In a
// window too small for that, the panel still counts on a height of 160.
constexpr int maxPanelWidth = 560;
constexpr int minPanelWidth = 240;
constexpr int windowMargin = 80; // both sides together
constexpr int minPanelRoom = 160;
// The message keeps about two lines in view, however little room the window leaves.
constexpr int minMessageHeight = 40;
// Material's modal barrier: black at 54 %.
constexpr int barrierAlpha = 138;
// Elevation 8 as one soft shadow: blurred by 16, 6 down, at 45 % opacity.
constexpr qreal shadowBlur = 16;
constexpr qreal shadowOffset = 6;
constexpr qreal shadowOpacity = 0.45;
// "ÇIKIŞ" ends the program as a failed update does.
constexpr int failureExitCode = 1;

class Panel final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VelmorantTheme::DialogFrame frame = VelmorantTheme().dialogFrame();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(frame.border, 1));
        painter.setBrush(frame.background);
        painter.drawRoundedRect(box, frame.radius, frame.radius);
    }
};

} // namespace

ErrorDialog::ErrorDialog(const QString &text, QWidget *parent) : QWidget(parent), m_panel(new Panel(this))
{
    const VelmorantTheme theme;
    const VelmorantTheme::TextTheme type = theme.textTheme();

    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(horizontalPadding, topPadding, horizontalPadding, 0);
    body->setSpacing(titleGap);
    body->addLayout(buildTitle(type));
    body->addWidget(buildMessage(text, type));
    layout->addLayout(body);
    layout->addLayout(buildActions(type, theme.dialogFrame()));

    setAccessibleName(m_title->text());
    setAccessibleDescription(text);
    connect(m_exit, &QPushButton::clicked, this, [this] { dismiss(Then::ExitProgram); });
    parent->installEventFilter(this);
    fitToParent();
    show();
    raise();
    m_exit->setFocus();
}

QLayout *ErrorDialog::buildTitle(const VelmorantTheme::TextTheme &type)
{
    auto *title = new QHBoxLayout;
    title->setSpacing(iconGap);
    auto *icon = new QLabel(QString(QChar(0xe001)), m_panel); // error_outline
    icon->setFont(VelmorantTheme::font(VelmorantTheme::materialIcons(), iconSize, QFont::Normal));
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssRgba(colors::errorRed)));
    markDecorative(icon); // a private-use glyph: read aloud it is noise
    auto *heading = new QLabel(QStringLiteral("Güncelleme Hatası"), m_panel);
    m_title = heading;
    heading->setFont(type.titleSmall);
    heading->setStyleSheet(QStringLiteral("color: white;"));
    heading->setWordWrap(true);
    title->addWidget(icon);
    title->addWidget(heading, 1);
    return title;
}

QTextEdit *ErrorDialog::buildMessage(const QString &text, const VelmorantTheme::TextTheme &type)
{
    m_message = new QTextEdit(m_panel);
    m_message->setReadOnly(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_message->setFrameShape(QFrame::NoFrame);
    m_message->setFont(type.bodySmall);
    m_message->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_message->setLineWrapMode(QTextEdit::WidgetWidth);
    m_message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_message->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_message->verticalScrollBar()->setStyleSheet(VelmorantTheme::scrollBarStyleSheet());
    m_message->document()->setDocumentMargin(0);
    m_message->viewport()->setAutoFillBackground(false);
    QPalette palette = m_message->palette();
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Base, Qt::transparent);
    m_message->setPalette(palette);
    m_message->setPlainText(text);
    return m_message;
}

QLayout *ErrorDialog::buildActions(const VelmorantTheme::TextTheme &type, const VelmorantTheme::DialogFrame &frame)
{
    // The action area: 20 around the button on every side.
    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(frame.actionsPadding, frame.actionsPadding, frame.actionsPadding, frame.actionsPadding);
    actions->addStretch(1);
    m_exit = new QPushButton(QStringLiteral("ÇIKIŞ"), m_panel);
    m_exit->setFont(type.labelLarge);
    m_exit->setFlat(true);
    m_exit->setCursor(Qt::PointingHandCursor);
    m_exit->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                         "padding: 8px 12px; } QPushButton:hover { background: %2; "
                                         "border-radius: 6px; }")
                              .arg(cssRgba(colors::accentMagenta), cssRgba(withAlpha(colors::accentMagenta, 20))));
    actions->addWidget(m_exit);
    return actions;
}

QString ErrorDialog::text() const
{
    return m_message->toPlainText();
}

void ErrorDialog::fitToParent()
{
    setGeometry(parentWidget()->rect());
    const int width = std::min(maxPanelWidth, std::max(minPanelWidth, this->width() - windowMargin));
    m_panel->setFixedWidth(width);
    // As tall as title, message and button need, at most the window less the margin; longer text scrolls
    // while the button stays in view.
    const int textWidth = width - 2 * horizontalPadding;
    const int title = std::max(m_title->heightForWidth(textWidth - iconSize - iconGap), iconSize);
    // Measured on a copy: the edit lays its own document out at its current width.
    const std::unique_ptr<QTextDocument> probe(m_message->document()->clone());
    probe->setTextWidth(textWidth);
    const int message = int(std::ceil(probe->size().height()));
    const int actions = m_exit->sizeHint().height() + 2 * VelmorantTheme().dialogFrame().actionsPadding;
    const int chrome = topPadding + title + titleGap + actions;
    const int available = std::max(minPanelRoom, this->height() - windowMargin);
    const int messageHeight = std::clamp(message, minMessageHeight, std::max(minMessageHeight, available - chrome));
    m_message->setFixedHeight(messageHeight);
    const int height = chrome + messageHeight;
    m_panel->setFixedHeight(height);
    m_panel->move((this->width() - width) / 2, (this->height() - height) / 2);
}

bool ErrorDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        fitToParent();
    return QWidget::eventFilter(watched, event);
}

void ErrorDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(withAlpha(colors::black, barrierAlpha))); // the barrier
    // The panel's shadow, blurred once per panel size and pixel ratio.
    const qreal ratio = painter.paintEngine()->paintDevice()->devicePixelRatio();
    if (m_shadowSize != m_panel->size() || m_shadowRatio != ratio) {
        QPainterPath shape;
        const qreal radius = VelmorantTheme().dialogFrame().radius;
        shape.addRoundedRect(QRectF(QPointF(0, 0), m_panel->size()), radius, radius);
        m_shadow = renderShadow(shape, 0, shadowBlur, QColor(colors::black), &m_shadowOrigin, ratio);
        m_shadowSize = m_panel->size();
        m_shadowRatio = ratio;
    }
    painter.setOpacity(shadowOpacity);
    painter.drawImage(m_panel->pos() + m_shadowOrigin + QPointF(0, shadowOffset), m_shadow);
}

void ErrorDialog::mousePressEvent(QMouseEvent *event)
{
    // The barrier takes every click; one outside the panel closes the dialog without exiting.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        dismiss(Then::KeepRunning);
    event->accept();
}

void ErrorDialog::keyPressEvent(QKeyEvent *event)
{
    // Keys the focused control leaves unused: Return presses "ÇIKIŞ" (Space already does), Escape
    // is a click outside. Not keypad Enter: Orca's "where am I" key, which reaches the window when
    // Orca answers late.
    switch (event->key()) {
    case Qt::Key_Return:
        m_exit->click();
        return;
    case Qt::Key_Escape:
        dismiss(Then::KeepRunning);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void ErrorDialog::dismiss(Then then)
{
    hide();
    emit closed();
    if (then == Then::ExitProgram)
        emit exitChosen(failureExitCode);
    deleteLater();
}

} // namespace korvane
