#pragma once

#include <memory>

class QString;
class QWidget;

namespace domainreg {

// Leaves only Move and Close in the window menu of a created top-level window. Windows keeps
// Restore, Size, Minimize and Maximize there, greyed, even for a fixed dialog frame; other
// systems build the menu from the window's flags, so there it does nothing.
void trimWindowMenu(QWidget& window);

// The application's task-bar entry on Windows, which stands for the main window: a window of
// no size, off the screens, with the application title and icon that owns the main window, so
// that the main window has no task-bar button of its own. Unlike the main window's fixed dialog
// frame, the entry can be minimised: its menu offers Restore, Minimize and Close. Minimising it
// hides the main window and restoring it shows the window again, activating it activates the
// window, and its Close closes the window. It appears with the main window's first showing and goes
// when Qt hides the window. Other systems give the window an entry of its own; there it does
// nothing.
class TaskbarEntry {
public:
    // For a created top-level window that is not yet shown; the window must outlive the entry.
    TaskbarEntry(QWidget& mainWindow, const QString& title);
    ~TaskbarEntry();
    TaskbarEntry(const TaskbarEntry&) = delete;
    TaskbarEntry& operator=(const TaskbarEntry&) = delete;

private:
    class Native;
    std::unique_ptr<Native> m_native;
};

}  // namespace domainreg
