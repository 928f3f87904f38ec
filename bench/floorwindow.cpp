// The floor for domainreg's start-up: the least a window like it must do before its first
// frame. A bare window of the same size and caption that links and initialises libcurl, as
// domainreg's main does, and draws the window's welcome text in the window font (SimSun or
// its CJK stand-in at 12 pixels), which brings up the font system and the CJK face. It
// creates no controls.

#include <curl/curl.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include "core/settings.h"
#include "ui/welcometext.h"

namespace {

class FloorWindow final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const int lineHeight = fontMetrics().height();
        int top = 280;  // where the result area starts
        QString text;
        for (const char* line : domainreg::kWelcomeLines) {
            text = QString::fromUtf8(line);
            top += lineHeight;
            painter.drawText(4, top, text);
        }
        // The last line ends in the home page.
        painter.drawText(4 + fontMetrics().horizontalAdvance(text), top,
                         QString::fromUtf8(domainreg::kStudioHomePage.data(),
                                           qsizetype(domainreg::kStudioHomePage.size())));
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    int status = 1;
    {
        QApplication app(argc, argv);
        QFont font = QApplication::font();
        font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                          QStringLiteral("AR PL UMing CN")});
        font.setPixelSize(12);
        QApplication::setFont(font);
        FloorWindow window;
        window.setWindowTitle(QStringLiteral("Quorvel域名注册查询软件v2.1"));
        window.setFixedSize(570, 521);
        window.show();
        status = QApplication::exec();
    }
    curl_global_cleanup();
    return status;
}
