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
        // The program takes no command line: Qt sees only the program name, so options such as
        // -style or -reverse cannot change the window.
        static char programName[] = "domainreg";
        int qtArgc = 1;
        char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : programName, nullptr};
        QApplication app(qtArgc, qtArgv);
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
