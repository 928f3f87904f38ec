// The reference for start-up: a bare Qt Widgets window of the size of domainreg's, with
// nothing in it, built with the same flags and Qt. Two variants show where domainreg's extra
// start-up goes: MINIMAL_WITH_CURL initialises libcurl first, as domainreg's main does, and
// MINIMAL_WITH_TEXT shows one label in a 12-pixel CJK face, which brings up the font system.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#ifdef MINIMAL_WITH_CURL
#include <curl/curl.h>
#endif

int main(int argc, char* argv[]) {
#ifdef MINIMAL_WITH_CURL
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
#endif
    QApplication app(argc, argv);
    QWidget window;
    window.resize(570, 521);
#ifdef MINIMAL_WITH_TEXT
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN")});
    font.setPixelSize(12);
    QApplication::setFont(font);
    new QLabel(QStringLiteral("查询域名：输入要查询的域名"), &window);
#endif
    window.show();
    return QApplication::exec();
}
