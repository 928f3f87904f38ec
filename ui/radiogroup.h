#pragma once

#include <QGroupBox>
#include <QStringList>
#include <vector>

class QRadioButton;

// A framed group of radio items laid out column by column, exactly one of them selected.
// Only the selected item is a tab stop; the arrow keys move among the items.
class RadioGroup final : public QGroupBox {
public:
    RadioGroup(int columns, QWidget* parent);

    void setItems(const QStringList& captions);
    int count() const { return static_cast<int>(m_items.size()); }
    QRadioButton* item(int index) const { return m_items.at(static_cast<std::size_t>(index)); }

    // The selected item, -1 when there is none.
    int itemIndex() const;
    void setItemIndex(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrangeItems();

    int m_columns;
    std::vector<QRadioButton*> m_items;  // children of the group
};
