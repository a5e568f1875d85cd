// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include <QHash>
#include <QWidget>

#include "screen/animation.h"

namespace korvane {

/// Installs the interfaces through which screen readers read the painted elements (roles, values,
/// what is decoration); once per process, after the QApplication exists.
void installAccessibility();

/// Keeps a purely decorative widget (a glyph, a place holder) out of the accessible tree.
void markDecorative(QWidget *widget);
bool isDecorative(const QWidget *widget);

/// Tells the screen reader what changes on the screen, as notifications inside the status line
/// (Orca then reads them without a role name): each status once, and each bar's value with the
/// bar's name at Orca's own pace for progress bars. Says nothing while the status line is disabled,
/// that is while the error dialog covers the screen. Costs nothing while no assistive technology
/// listens.
///
/// A name change of the focused status line is not enough: with Qt 6.4 Orca 43 cannot speak it. And
/// Orca reads a notification's name only when it gets to the event, so announcements in quick
/// succession take turns on a ring of notifications, each keeping its text a while.
class Announcer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Announcer)

public:
    /// Orca's default pace for progress bar updates; a bar reaching 100 % is told at once.
    static constexpr qint64 progressInterval = 10'000; // ms
    static constexpr int ringSize = 16; // Orca may fall this far behind on a busy machine

    Announcer(QWidget *statusLine, TimeSource time);
    /// Presents `text` now, unless the status line is covered.
    void announce(const QString &text);
    /// "{name}: {shown}" for `bar` when its shown value changed and its pace allows; 0 is not told
    /// (nothing in flight).
    void progress(const QWidget *bar, const QString &shown, double percent);
    /// The notifications, in the order they take turns.
    const std::array<QWidget *, ringSize> &notices() const { return m_notices; }

private:
    struct Told
    {
        qint64 at = 0;
        QString shown;
    };

    QWidget *m_statusLine;
    TimeSource m_time;
    std::array<QWidget *, ringSize> m_notices{};
    int m_next = 0;
    QHash<const QWidget *, Told> m_told;
};

bool isNotice(const QWidget *widget);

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
