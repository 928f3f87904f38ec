#pragma once

class QWidget;

namespace domainreg {

// Leaves only Move and Close in the window menu of a created top-level window. Windows keeps
// Restore, Size, Minimize and Maximize there, greyed, even for a fixed dialog frame; other
// systems build the menu from the window's flags, so there it does nothing.
void trimWindowMenu(QWidget& window);

}  // namespace domainreg
