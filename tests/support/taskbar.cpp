/*
 * Finds a process's task bar windows by filtering the system's top-level windows, and reads window
 * titles as wide strings.
 */
#include "tests/support/taskbar.h"

namespace testing_support {

std::vector<HWND> taskbarWindows(DWORD process) {
    struct Search {
        DWORD process;
        std::vector<HWND> windows;
    } search{process, {}};
    // EnumWindows returns only after its last callback, so the pointer to the local `search` stays
    // valid throughout.
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
            const bool button =
                (exStyle & WS_EX_APPWINDOW) != 0 ||
                (GetWindow(window, GW_OWNER) == nullptr && (exStyle & WS_EX_TOOLWINDOW) == 0);
            if (owner == search.process && IsWindowVisible(window) && button) {
                search.windows.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

std::wstring windowText(HWND window) {
    // The extra character holds the terminator GetWindowTextW writes; the resize drops it again,
    // so "abc" goes from 4 characters to 3.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace testing_support
