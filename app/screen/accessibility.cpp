// SPDX-License-Identifier: MIT
#include "screen/accessibility.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QWidget>

#include "screen/error_dialog.h"
#include "screen/file_progress_bar.h"
#include "screen/logo_card.h"
#include "screen/main_window.h"
#include "screen/overall_progress_bar.h"
#include "screen/status_line.h"

namespace korvane {
namespace {

constexpr char decorativeProperty[] = "korvaneDecorative";

/// A plain container that leaves its decorative children out.
class ContainerInterface final : public QAccessibleWidget
{
public:
    using QAccessibleWidget::QAccessibleWidget;

    int childCount() const override { return int(shownChildren().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> children = shownChildren();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child ? int(shownChildren().indexOf(child->object())) : -1;
    }

private:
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
    ProgressInterface(QWidget *bar, std::function<double()> percent, std::function<QString()> shown, double step)
        : QAccessibleWidget(bar, QAccessible::ProgressBar), m_percent(std::move(percent)), m_shown(std::move(shown)),
          m_step(step)
    {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return m_shown();
        return QAccessibleWidget::text(type);
    }
    QVariant currentValue() const override { return std::clamp(m_percent(), 0.0, 100.0); }
    void setCurrentValue(const QVariant &) override {} // display only
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return m_step; }

private:
    std::function<double()> m_percent;
    std::function<QString()> m_shown;
    double m_step;
};

/// The logo: an image the size of the card; the halo around it is decoration.
class LogoInterface final : public QAccessibleWidget
{
public:
    explicit LogoInterface(LogoCard *card) : QAccessibleWidget(card, QAccessible::Graphic) {}

    QRect rect() const override
    {
        const QRect whole = QAccessibleWidget::rect();
        QRect card(QPoint(0, 0), LogoCard::cardSize.toSize());
        card.moveCenter(whole.center());
        return card;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
};

QAccessibleInterface *createInterface(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (auto *bar = qobject_cast<OverallProgressBar *>(object)) {
        return new ProgressInterface(
            bar, [bar] { return bar->percentShown(); }, [bar] { return overallPercentText(bar->progress()); }, 1);
    }
    if (auto *bar = qobject_cast<FileProgressBar *>(object)) {
        return new ProgressInterface(
            bar, [bar] { return bar->percentShown(); }, [bar] { return bar->percentTextShown(); }, 0.01);
    }
    if (qobject_cast<StatusLine *>(object))
        return new QAccessibleWidget(widget, QAccessible::StatusBar);
    if (auto *card = qobject_cast<LogoCard *>(object))
        return new LogoInterface(card);
    if (qobject_cast<MainWindow *>(object))
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (qobject_cast<ErrorDialog *>(object))
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    // Plain containers (no class of their own) may hold decoration.
    if (object->metaObject() == &QWidget::staticMetaObject && !widget->isWindow())
        return new ContainerInterface(widget);
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(createInterface);
}

void markDecorative(QWidget *widget)
{
    widget->setProperty(decorativeProperty, true);
}

bool isDecorative(const QWidget *widget)
{
    return widget->property(decorativeProperty).toBool();
}

ValueChangeNotifier::ValueChangeNotifier(QWidget *widget, std::function<QVariant()> value)
    : QObject(widget), m_widget(widget), m_value(std::move(value))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(interval);
    connect(&m_quiet, &QTimer::timeout, this, [this] {
        if (m_pending)
            send();
    });
}

void ValueChangeNotifier::changed()
{
    if (!QAccessible::isActive())
        return;
    if (m_quiet.isActive()) {
        m_pending = true;
        return;
    }
    send();
}

void ValueChangeNotifier::send()
{
    m_pending = false;
    QAccessibleValueChangeEvent event(m_widget, m_value());
    QAccessible::updateAccessibility(&event);
    m_quiet.start();
}

void KeyboardFocus::focusedBy(Qt::FocusReason reason)
{
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
        m_fromKeyboard = true;
    else if (reason == Qt::MouseFocusReason)
        m_fromKeyboard = false;
}

bool KeyboardFocus::ringVisible(const QWidget *widget) const
{
    return m_fromKeyboard && widget->hasFocus();
}

} // namespace korvane
