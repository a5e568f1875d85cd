// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QObject>
#include <QTimer>
#include <QVariant>

class QWidget;

namespace korvane {

/// Installs the interfaces through which screen readers read the painted elements (roles, values,
/// what is decoration); once per process, after the QApplication exists.
void installAccessibility();

/// Keeps a purely decorative widget (a glyph, a place holder) out of the accessible tree.
void markDecorative(QWidget *widget);
bool isDecorative(const QWidget *widget);

/// Tells assistive technology that a widget's value changed, at most once per `interval`; the
/// newest value always follows. Costs nothing while no assistive technology listens.
class ValueChangeNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ValueChangeNotifier)

public:
    static constexpr int interval = 250; // ms: a few a second keeps speech and braille calm

    ValueChangeNotifier(QWidget *widget, std::function<QVariant()> value);
    void changed();

private:
    void send();

    QWidget *m_widget;
    std::function<QVariant()> m_value;
    QTimer m_quiet;
    bool m_pending = false;
};

/// Whether a control shows its focus ring: it took the focus by Tab or Shift+Tab and has not been
/// clicked since (the ring comes back with the window's focus).
class KeyboardFocus final
{
public:
    void focusedBy(Qt::FocusReason reason);
    void pressed() { m_fromKeyboard = false; }
    bool ringVisible(const QWidget *widget) const;

private:
    bool m_fromKeyboard = false;
};

} // namespace korvane
