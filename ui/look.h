#pragma once

#include <QPoint>
#include <QString>

class QApplication;
class QRect;
class QSize;
class QWidget;

// Application-wide appearance and the application's error box.
namespace domainreg {

// Call before the QApplication exists: no scaling to the screen's density, so every size is
// in device pixels, and fonts measured at 96 dpi.
void pinDevicePixels();

// The classic unthemed look for the whole application: the "Windows" style with its standard
// palette and the window font (SimSun or a metric-compatible CJK face at 12 pixels).
void applyClassicLook(QApplication& app);

// The application title: the caption of error boxes and, on Windows, the text of the
// application's task-bar entry.
QString applicationTitle();

// Where a frame of `frame` size goes to be centred on `screen`, never left of or above it.
QPoint centredPosition(const QRect& screen, const QSize& frame);

// The message as the error box shows it: with "." added when its last character sorts
// above ".".
QString errorBoxText(const QString& message);

// The modal error box: stop icon, application title, the message, one OK button.
void showErrorBox(QWidget* parent, const QString& message);

}  // namespace domainreg
