/*
 * Sets Qt's scaling environment before the QApplication exists, gives it a style, palette and font
 * once it does, and supplies the title, position and wording for windows and error boxes.
 */
#include "ui/look.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QRect>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>

#include "core/settings.h"
#include "ui/gbktext.h"

namespace domainreg {

namespace {
constexpr int kFontPixelSize = 12;
}  // namespace

void pinDevicePixels() {
    // QT_ENABLE_HIGHDPI_SCALING=0 alone still honours a user scale factor and Xft.dpi.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_USE_PHYSICAL_DPI");
    qputenv("QT_FONT_DPI", "96");
}

void applyClassicLook(QApplication& app) {
    // Null when Qt has no such style: the current style and palette then stay, and only the font
    // changes.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) {
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    }
    QFont font = QApplication::font();
    font.setFamilies(
        {QStringLiteral("SimSun"), QStringLiteral("NSimSun"), QStringLiteral("AR PL UMing CN")});
    font.setPixelSize(kFontPixelSize);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    app.setFont(font);
}

QString applicationTitle() {
    return QStringLiteral("Quorvel域名注册查询软件 - ") + gbktext::fromUtf8(kStudioSiteName);
}

QPoint centredPosition(const QRect& screen, const QSize& frame) {
    // A 400-pixel frame on a 1920-pixel screen gives 760; a frame wider than the screen gives 0.
    const int left = std::max(0, (screen.width() - frame.width()) / 2);
    const int top = std::max(0, (screen.height() - frame.height()) / 2);
    return screen.topLeft() + QPoint(left, top);
}

QString errorBoxText(const QString& message) {
    // Compared by character code: a letter, digit or Chinese character gains the ".", a final "!"
    // (0x21) or "." (0x2E) does not. back() needs a non-empty string.
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
        return message + QLatin1Char('.');
    }
    return message;
}

void showErrorBox(QWidget* parent, const QString& message) {
    QMessageBox box(QMessageBox::Critical, applicationTitle(), errorBoxText(message),
                    QMessageBox::Ok, parent);
    // Blocks until the box is dismissed.
    box.exec();
}

}  // namespace domainreg
