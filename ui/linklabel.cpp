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

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        m_onClick) {
        m_onClick();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}
