#include "ui/nativeframe.h"

#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace domainreg {

#ifdef Q_OS_WIN

void trimWindowMenu(QWidget& window) {
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(window.winId()), FALSE);
    if (menu == nullptr) {
        return;
    }
    static constexpr UINT kDropped[] = {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE};
    for (const UINT command : kDropped) {
        DeleteMenu(menu, command, MF_BYCOMMAND);
    }
}

#else

void trimWindowMenu(QWidget&) {}

#endif

}  // namespace domainreg
