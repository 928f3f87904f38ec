#include <curl/curl.h>

#include <QApplication>
#include <QString>
#include <exception>

#include "ui/domainregUnit.h"
#include "ui/look.h"

int main(int argc, char* argv[]) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    domainreg::pinDevicePixels();
    int status = 1;
    {
        QApplication app(argc, argv);
        // The application title is shown by the desktop entry (task bar) and the error boxes;
        // a display name would be appended to the window caption, so none is set.
        QApplication::setApplicationName(QStringLiteral("domainreg"));
        QGuiApplication::setDesktopFileName(QStringLiteral("domainreg"));
        domainreg::applyClassicLook(app);
        try {
            TForm1 Form1;
            Form1.show();
            status = QApplication::exec();
        } catch (const std::exception& error) {
            domainreg::showErrorBox(nullptr, QString::fromUtf8(error.what()));
        }
    }
    curl_global_cleanup();
    return status;
}
