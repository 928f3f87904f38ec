#pragma once

#include <QLabel>
#include <functional>

// A label that works as a link: blue, underlined, a pointing hand under the mouse, and a
// left click (press and release on it) runs its handler. The second press of a double click
// starts no click of its own, so a double click runs the handler once.
class LinkLabel final : public QLabel {
public:
    LinkLabel(const QString& text, QWidget* parent);

    void setOnClick(std::function<void()> handler) { m_onClick = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> m_onClick;
    bool m_clickStarted = false;  // a left press began a click that its release ends
};
