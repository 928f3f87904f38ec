#include "ui/radiogroup.h"

#include <QFocusEvent>
#include <QRadioButton>

namespace {

// Keyboard: Tab reaches only the selected item; a click still focuses any item.
void setTabStop(QRadioButton* item, bool selected) {
    item->setFocusPolicy(selected ? Qt::StrongFocus : Qt::ClickFocus);
}

// One item: its whole cell is the button, not only the circle and the caption, and an item
// the keyboard moves to is selected.
class RadioItem final : public QRadioButton {
public:
    RadioItem(const QString& caption, QWidget* parent) : QRadioButton(caption, parent) {}

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    // Qt's arrow keys select the item they move to only when they leave a selected one, and a
    // press released outside its item leaves the focus on one that is not: so an item the
    // keyboard moves to selects itself.
    void focusInEvent(QFocusEvent* event) override {
        QRadioButton::focusInEvent(event);
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
            setChecked(true);
        }
    }
};

}  // namespace

RadioGroup::RadioGroup(int columns, QWidget* parent) : QGroupBox(parent), m_columns(columns) {}

void RadioGroup::setItems(const QStringList& captions) {
    qDeleteAll(m_items);
    m_items.clear();
    for (const QString& caption : captions) {
        auto* item = new RadioItem(caption, this);
        setTabStop(item, false);
        connect(item, &QRadioButton::toggled, item,
                [item](bool checked) { setTabStop(item, checked); });
        m_items.push_back(item);
    }
    arrangeItems();
}

int RadioGroup::itemIndex() const {
    for (int i = 0; i < count(); ++i) {
        if (item(i)->isChecked()) {
            return i;
        }
    }
    return -1;
}

void RadioGroup::setItemIndex(int index) {
    if (index >= 0 && index < count()) {
        item(index)->setChecked(true);
    }
}

void RadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    arrangeItems();
}

// Column by column: the rows share the height left under the caption line, and the spare
// pixels of that height are split above and below.
void RadioGroup::arrangeItems() {
    if (m_items.empty()) {
        return;
    }
    const int items = count();
    const int perColumn = (items + m_columns - 1) / m_columns;
    const int textHeight = fontMetrics().height();
    const int itemWidth = (width() - 10) / m_columns;
    const int usableHeight = height() - textHeight - 5;
    const int itemHeight = usableHeight / perColumn;
    const int topMargin = textHeight + 1 + (usableHeight % perColumn) / 2;
    for (int k = 0; k < items; ++k) {
        item(k)->setGeometry((k / perColumn) * itemWidth + 8,
                             (k % perColumn) * itemHeight + topMargin, itemWidth, itemHeight);
    }
}
