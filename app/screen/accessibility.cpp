// SPDX-License-Identifier: MIT
#include "screen/accessibility.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QWidget>

#include "screen/error_dialog.h"
#include "screen/file_progress_bar.h"
#include "screen/link_strip.h"
#include "screen/logo_card.h"
#include "screen/main_window.h"
#include "screen/overall_progress_bar.h"
#include "screen/status_line.h"

namespace korvane {
namespace {

// Dynamic property that markDecorative sets to true; ContainerInterface reads it through
// isDecorative to leave that widget out of its parent's accessible children.
constexpr char decorativeProperty[] = "korvaneDecorative";
// Dynamic property set only on the Announcer's notification widgets; createInterface checks it
// through isNotice to give them the Notification role.
constexpr char noticeProperty[] = "korvaneNotice";

/// A plain container that leaves its decorative children out.
class ContainerInterface final : public QAccessibleWidget
{
public:
    using QAccessibleWidget::QAccessibleWidget;

    // Count, lookup and index all go through shownChildren, so they share one numbering; it is
    // rebuilt on each call, so a widget marked decorative later drops out on the next query.
    int childCount() const override { return int(shownChildren().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> children = shownChildren();
        // Any index out of range, negative ones included, gives nullptr instead of reading past
        // the list.
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // A null child, or one that is not among the shown children, gives -1.
        return child ? int(shownChildren().indexOf(child->object())) : -1;
    }

private:
    // Keeps the direct widget children in object-tree order and skips non-widget objects, separate
    // windows and anything marked decorative. Example: children label, decorative icon, button
    // give label index 0 and button index 1.
    QList<QWidget *> shownChildren() const
    {
        QList<QWidget *> result;
        for (QObject *object : widget()->children()) {
            auto *child = qobject_cast<QWidget *>(object);
            if (child && !child->isWindow() && !isDecorative(child))
                result.append(child);
        }
        return result;
    }
};

/// A painted bar: role, range 0 to 100 and the percent as its label shows it.
class ProgressInterface final : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    // percent feeds currentValue, shown is the text read as the value, and step is the smallest
    // reported change; both functions run on every query, so the bar's current state is read live.
    ProgressInterface(QWidget *bar, std::function<double()> percent, std::function<QString()> shown, double step)
        : QAccessibleWidget(bar, QAccessible::ProgressBar), m_percent(std::move(percent)), m_shown(std::move(shown)),
          m_step(step)
    {}

    // Exposing the value interface lets a reader fetch the numeric range and value as well as the
    // text.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        // The Value text is what the bar paints, so the spoken value matches the label, such as
        // the file bar's two decimals.
        if (type == QAccessible::Value)
            return m_shown();
        return QAccessibleWidget::text(type);
    }
    // Clamped so the value stays inside the advertised range; for example 104.2 is reported as
    // 100.
    QVariant currentValue() const override { return std::clamp(m_percent(), 0.0, 100.0); }
    void setCurrentValue(const QVariant &) override {} // display only
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    // 1 for the overall bar and 0.01 for the file bar, matching the precision each one shows.
    QVariant minimumStepSize() const override { return m_step; }

private:
    std::function<double()> m_percent;
    std::function<QString()> m_shown;
    double m_step;
};

/// The status line: read by its name, the settled status. The announcer inside it stays out of the
/// tree (flat review would read every status twice) but names the status line as its parent.
class StatusInterface final : public QAccessibleWidget
{
public:
    // The StatusBar role; the status itself is read from the widget's accessible name.
    explicit StatusInterface(QWidget *line) : QAccessibleWidget(line, QAccessible::StatusBar) {}

    // No children, so the notification widgets the Announcer parents to the line never appear in
    // the tree.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
};

/// A link chip: a link that opens its address, pressed from the keyboard or by the screen reader.
class LinkInterface final : public QAccessibleWidget
{
public:
    explicit LinkInterface(LinkChip *chip) : QAccessibleWidget(chip, QAccessible::Link) {}

    // One press action lets a screen reader activate the chip; doAction ignores any other name.
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // The static_cast holds because createInterface builds this interface only for LinkChip
        // objects.
        if (name == pressAction())
            static_cast<LinkChip *>(widget())->click();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

/// The logo: an image the size of the card; the halo around it is decoration.
class LogoInterface final : public QAccessibleWidget
{
public:
    explicit LogoInterface(LogoCard *card) : QAccessibleWidget(card, QAccessible::Graphic) {}

    // Reports a LogoCard::cardSize rectangle centred on the widget's rectangle, so the halo is
    // outside the image bounds. Example: a widget at (100,100) sized 200x200 with a 120x120 card
    // gives (140,140) sized 120x120.
    QRect rect() const override
    {
        const QRect whole = QAccessibleWidget::rect();
        QRect card(QPoint(0, 0), LogoCard::cardSize.toSize());
        card.moveCenter(whole.center());
        return card;
    }
    // A leaf graphic: any children of the card stay out of the tree.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
};

// Called for each object a reader asks about; the first matching branch wins, and nullptr lets Qt
// fall back to its own interfaces. The class name argument is ignored.
QAccessibleInterface *createInterface(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    // The overall bar speaks overallPercentText of its progress, reports percentShown as the
    // number and uses a step of 1.
    if (auto *bar = qobject_cast<OverallProgressBar *>(object)) {
        return new ProgressInterface(
            bar, [bar] { return bar->percentShown(); }, [bar] { return overallPercentText(bar->progress()); }, 1);
    }
    // For the file bar, the number and the text both come from the same two-decimal formatting of
    // its progress.
    if (auto *bar = qobject_cast<FileProgressBar *>(object)) {
        return new ProgressInterface(
            bar, [bar] { return bar->percentShown(); }, [bar] { return bar->percentTextShown(); }, 0.01);
    }
    if (qobject_cast<StatusLine *>(object))
        return new StatusInterface(widget);
    // Notification widgets are plain QWidgets, so this check must come before the plain-container
    // branch, which would otherwise claim them.
    if (isNotice(widget))
        return new QAccessibleWidget(widget, QAccessible::Notification);
    if (auto *chip = qobject_cast<LinkChip *>(object))
        return new LinkInterface(chip);
    if (auto *card = qobject_cast<LogoCard *>(object))
        return new LogoInterface(card);
    // The main window gets the Window role and the error overlay gets the Dialog role.
    if (qobject_cast<MainWindow *>(object))
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (qobject_cast<ErrorDialog *>(object))
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    // Plain containers (no class of their own) may hold decoration.
    if (object->metaObject() == &QWidget::staticMetaObject && !widget->isWindow())
        return new ContainerInterface(widget);
    // Any other widget, including subclasses not listed here, keeps Qt's default interface.
    return nullptr;
}

} // namespace

// Later calls return at once, so the factory is registered once per process.
void installAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(createInterface);
}

bool isNotice(const QWidget *widget)
{
    // A missing property converts to false, so only the widgets the Announcer builds count as
    // notices.
    return widget->property(noticeProperty).toBool();
}

void markDecorative(QWidget *widget)
{
    widget->setProperty(decorativeProperty, true);
}

bool isDecorative(const QWidget *widget)
{
    // An unset property reads as false, so widgets are exposed unless marked.
    return widget->property(decorativeProperty).toBool();
}

// The announcer is a QObject child of the status line, so Qt destroys it together with the line.
Announcer::Announcer(QWidget *statusLine, TimeSource time)
    : QObject(statusLine), m_statusLine(statusLine), m_time(std::move(time))
{
    // Builds ringSize notification widgets as children of the status line; they are zero-sized and
    // let mouse events through, so they take no room and no clicks.
    for (QWidget *&notice : m_notices) {
        notice = new QWidget(statusLine);
        notice->setProperty(noticeProperty, true);
        notice->setFixedSize(0, 0);
        notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

void Announcer::announce(const QString &text)
{
    // Nothing is sent while no assistive technology is active, while the status line is disabled,
    // or for empty text.
    if (!QAccessible::isActive() || !m_statusLine->isEnabled() || text.isEmpty())
        return;
    // Round robin: with ringSize 16, announcements 1 to 16 use notices 0 to 15 and the 17th reuses
    // notice 0, so each text lasts through 15 later ones.
    QWidget *notice = m_notices[std::size_t(m_next)];
    m_next = (m_next + 1) % ringSize;
    notice->setAccessibleName(text);
    // Orca presents a notification when it starts showing.
    QAccessibleEvent event(notice, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

void Announcer::progress(const QWidget *bar, const QString &shown, double percent)
{
    if (!QAccessible::isActive() || !m_statusLine->isEnabled())
        return;
    // m_told keeps, for each bar, the text last spoken and the time it was spoken.
    const auto told = m_told.find(bar);
    // A percent of zero or less means nothing is in flight; it only clears the remembered text and
    // is never spoken.
    if (percent <= 0) {
        if (told != m_told.end())
            told->shown.clear(); // back to nothing in flight: the next file's first value is news
        return;
    }
    const qint64 now = m_time();
    // Only a bar with remembered text is throttled; the first value after a reset is spoken at
    // once.
    if (told != m_told.end() && !told->shown.isEmpty()) {
        if (told->shown == shown)
            return;
        // Example: "12.00%" told at t=0; "13.00%" at t=4000 is dropped, "100.00%" at t=5000 is
        // spoken at once, and any change from t=10000 passes.
        if (percent < 100 && now - told->at < progressInterval)
            return;
    }
    m_told.insert(bar, {now, shown});
    // Spoken as the bar's accessible name, a colon and the shown text.
    announce(bar->accessibleName() + QStringLiteral(": ") + shown);
}

void KeyboardFocus::focusedBy(Qt::FocusReason reason)
{
    // Other focus reasons leave the flag as it was.
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
        m_fromKeyboard = true;
    else if (reason == Qt::MouseFocusReason)
        m_fromKeyboard = false;
}

bool KeyboardFocus::ringVisible(const QWidget *widget) const
{
    // Also needs the widget to hold the focus at this moment.
    return m_fromKeyboard && widget->hasFocus();
}

} // namespace korvane
