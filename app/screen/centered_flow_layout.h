// SPDX-License-Identifier: MIT
#pragma once

#include <QLayout>
#include <QList>

namespace korvane {

/// Lays its items out in centred runs that wrap when the width runs out.
class CenteredFlowLayout final : public QLayout
{
public:
    // Spacing in pixels: horizontal between items in a run, vertical between runs.
    CenteredFlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent = nullptr);
    ~CenteredFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    // value() gives nullptr for an index out of range.
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    // Height depends on width because runs wrap, so enclosing layouts ask heightForWidth.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Asks for no extra space in either direction.
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect &rect) override;

private:
    int arrange(const QRect &rect, bool apply) const;

    // The owned items in insertion order, which is the order in which runs are filled.
    QList<QLayoutItem *> m_items;
    int m_horizontal;
    int m_vertical;
};

} // namespace korvane
