#include "ui/linklabel.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Qt::blue);
    setPalette(colours);
    setCursor(Qt::PointingHandCursor);
}

// The underline is drawn here rather than by the font: the CJK fallback face places it
// below the 12-pixel text cell, where the label would clip it. It goes on the cell's last
// row at the latest, as a classic 12-pixel face draws it.
void LinkLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    const QFontMetrics metrics = fontMetrics();
    const int row = std::min(height() - 1, metrics.ascent() + metrics.underlinePos());
    const int width = std::min(this->width(), metrics.horizontalAdvance(text()));
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawLine(0, row, width - 1, row);
}

// Qt delivers the second press of a double click as a press marked as making the double
// click, then as the double-click event; neither starts a click.
void LinkLabel::mousePressEvent(QMouseEvent* event) {
    m_clickStarted = event->type() == QEvent::MouseButtonPress &&
                     event->button() == Qt::LeftButton &&
                     !event->flags().testFlag(Qt::MouseEventCreatedDoubleClick);
    QLabel::mousePressEvent(event);
}

void LinkLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    m_clickStarted = false;
    event->ignore();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = event->button() == Qt::LeftButton && m_clickStarted;
    if (event->button() == Qt::LeftButton) {
        m_clickStarted = false;
    }
    if (click && rect().contains(event->position().toPoint()) && m_onClick) {
        m_onClick();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}
