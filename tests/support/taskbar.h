#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What the Windows task bar sees of a process's windows.
namespace testing_support {

// The visible top-level windows of the process that the task bar shows a button for: those
// marked as application windows, and the unowned ones that are no tool windows.
std::vector<HWND> taskbarWindows(DWORD process);

std::wstring windowText(HWND window);

}  // namespace testing_support
