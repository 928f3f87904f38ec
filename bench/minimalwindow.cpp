// The reference for start-up: a bare Qt Widgets window of the size of domainreg's, with
// nothing in it, built with the same flags and Qt.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(570, 521);
    window.show();
    return QApplication::exec();
}
