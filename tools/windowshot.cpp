// Saves a picture of the main window grabbed from the screen, for the README; run under a
// virtual X server (scripts/screenshot). Not part of the program. With a label it first runs
// one check for that label against the configured check service.

#include <curl/curl.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "ui/domainregUnit.h"
#include "ui/look.h"

int main(int argc, char* argv[]) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [LABEL]\n", argv[0]);
        return 2;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    domainreg::pinDevicePixels();
    int status = 1;
    {
        QApplication app(argc, argv);
        domainreg::applyClassicLook(app);
        TForm1 form;
        form.show();
        if (argc == 3) {
            form.Edit3->setText(QString::fromLocal8Bit(argv[2]));
            QTimer::singleShot(500, form.Button2, &QPushButton::click);
        }
        // Give the X server time to map and draw the window before reading the screen.
        QTimer::singleShot(1500, &app, [&] {
            const QRect outer = form.frameGeometry();
            const QPixmap shot =
                form.screen()->grabWindow(0, outer.x(), outer.y(), outer.width(), outer.height());
            status = shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
            QApplication::quit();
        });
        QApplication::exec();
    }
    curl_global_cleanup();
    return status;
}
