// Drives the real domainreg.exe as a user would, with mouse, keyboard and clipboard: its
// caption and frame, the welcome text, one check answered "not registered" and one answered
// "registered" through the proxy boxes by a loopback peer, and a label GBK cannot hold, which
// gives the error line and sends nothing. The application's task-bar entry stands for the
// window: minimising it from there hides the window, restoring it brings the window back for
// another check, and its Close ends the program, as the window's own Close does in a second
// run. Exits 0 when all of it holds.
//
//     windows_smoke <path of domainreg.exe>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/gbk.h"
#include "core/settings.h"
#include "tests/support/rawserver.h"
#include "tests/support/taskbar.h"

using testing_support::okReply;
using testing_support::RawServer;
using testing_support::waitUntil;

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kCaption = L"Quorvel域名注册查询软件v2.1";
constexpr auto kWindowWait = 60s;
constexpr auto kStepWait = 15s;

std::wstring widen(std::string_view text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

bool fail(const std::string& what) {
    std::fprintf(stderr, "windows smoke: FAIL: %s\n", what.c_str());
    return false;
}

// The program, ended when the smoke run ends however it ends.
class Program {
public:
    explicit Program(const std::wstring& path) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring commandLine = L"\"" + path + L"\"";
        m_started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &m_process) != 0;
    }
    ~Program() {
        if (m_started) {
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_process.hProcess, 1);
            }
            CloseHandle(m_process.hThread);
            CloseHandle(m_process.hProcess);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return m_started; }
    DWORD id() const { return m_process.dwProcessId; }
    // The exit code once the process ends within `limit`.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds limit) const {
        if (WaitForSingleObject(m_process.hProcess, static_cast<DWORD>(limit.count())) !=
            WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
};

struct WindowSearch {
    DWORD process;
    HWND found;
};

// The program's visible top-level window with the caption, if it is up.
HWND findMainWindow(DWORD process) {
    WindowSearch search{process, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<WindowSearch*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t title[256] = {};
            GetWindowTextW(window, title, 256);
            if (owner == search.process && IsWindowVisible(window) &&
                std::wstring(title) == kCaption) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void sendKeys(INPUT* inputs, UINT count) {
    SendInput(count, inputs, sizeof(INPUT));
    std::this_thread::sleep_for(30ms);
}

void key(WORD virtualKey, WORD modifier = 0) {
    INPUT inputs[4] = {};
    UINT count = 0;
    const auto add = [&](WORD vk, DWORD flags) {
        inputs[count].type = INPUT_KEYBOARD;
        inputs[count].ki.wVk = vk;
        inputs[count].ki.dwFlags = flags;
        ++count;
    };
    if (modifier != 0) {
        add(modifier, 0);
    }
    add(virtualKey, 0);
    add(virtualKey, KEYEVENTF_KEYUP);
    if (modifier != 0) {
        add(modifier, KEYEVENTF_KEYUP);
    }
    sendKeys(inputs, count);
}

// Places in the client area (the window's layout): a spot inside each control the run uses.
constexpr POINT kEdit1{304 + 64 + 20, 112 + 24 + 10};
constexpr POINT kEdit2{304 + 64 + 20, 112 + 48 + 10};
constexpr POINT kEdit3{16 + 20, 48 + 10};
constexpr POINT kButton2{306 + 95, 26 + 35};
constexpr POINT kMemo1{285, 280 + 120};

// Brings the window to the front and waits until it takes the keyboard.
bool activate(HWND window) {
    return waitUntil(
        [&] {
            SetForegroundWindow(window);
            return GetForegroundWindow() == window;
        },
        kStepWait);
}

// A left click at a place in the window's client area, as the user's mouse would give it.
void click(HWND window, POINT place) {
    ClientToScreen(window, &place);
    SetCursorPos(place.x, place.y);
    std::this_thread::sleep_for(50ms);
    INPUT inputs[2] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_MOUSE;
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, inputs, sizeof(INPUT));
    std::this_thread::sleep_for(100ms);
}

// Types the text as Unicode characters, whatever the keyboard layout.
void type(const std::wstring& text) {
    for (const wchar_t unit : text) {
        INPUT inputs[2] = {};
        for (INPUT& input : inputs) {
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = unit;
            input.ki.dwFlags = KEYEVENTF_UNICODE;
        }
        inputs[1].ki.dwFlags |= KEYEVENTF_KEYUP;
        sendKeys(inputs, 2);
    }
}

std::optional<std::wstring> clipboardText() {
    if (!OpenClipboard(nullptr)) {
        return std::nullopt;
    }
    std::optional<std::wstring> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

void emptyClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// Memo1's whole text, copied to the clipboard; Windows' line breaks become "\n".
std::wstring memoText(HWND window) {
    std::wstring text;
    waitUntil(
        [&] {
            activate(window);
            click(window, kMemo1);
            emptyClipboard();
            key('A', VK_CONTROL);
            key('C', VK_CONTROL);
            text = clipboardText().value_or(L"");
            return !text.empty();
        },
        kStepWait);
    std::wstring lines;
    for (const wchar_t c : text) {
        if (c != L'\r') {
            lines += c;
        }
    }
    return lines;
}

// Waits until Memo1 holds exactly `expected`.
bool memoShows(HWND window, const std::wstring& expected) {
    std::wstring seen;
    const bool shown = waitUntil(
        [&] {
            seen = memoText(window);
            return seen == expected;
        },
        kStepWait);
    return shown || fail("Memo1 shows \"" + narrow(seen) + "\", not \"" + narrow(expected) + "\"");
}

// Types into an edit box what it is to hold instead of its text.
void fill(HWND window, POINT box, const std::wstring& text) {
    activate(window);
    click(window, box);
    key('A', VK_CONTROL);
    type(text);
}

// Replaces the label and presses 查询.
void check(HWND window, const std::wstring& label) {
    fill(window, kEdit3, label);
    click(window, kButton2);
}

bool frameIsADialog(HWND window) {
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if ((style & WS_CAPTION) != WS_CAPTION || !(style & WS_SYSMENU) || !(style & WS_POPUP) ||
        (style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) ||
        !(exStyle & WS_EX_DLGMODALFRAME)) {
        return fail("window styles " + std::to_string(style) + "/" + std::to_string(exStyle));
    }
    RECT client{};
    GetClientRect(window, &client);
    if (client.right - client.left != 570 || client.bottom - client.top != 521) {
        return fail("client area " + std::to_string(client.right) + "x" +
                    std::to_string(client.bottom));
    }
    return true;
}

// The program's one task-bar button is the application's entry: it owns the window, carries
// the application title and can be minimised.
bool entryStandsFor(DWORD process, HWND entry) {
    const std::vector<HWND> buttons = testing_support::taskbarWindows(process);
    if (entry == nullptr || buttons.size() != 1 || buttons.front() != entry) {
        return fail(std::to_string(buttons.size()) +
                    " task-bar buttons, not the one of the window's owner");
    }
    const std::wstring title = L"Quorvel域名注册查询软件 - " + widen(domainreg::kStudioSiteName);
    if (testing_support::windowText(entry) != title) {
        return fail("task-bar entry \"" + narrow(testing_support::windowText(entry)) + "\"");
    }
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(entry, GWL_STYLE));
    if ((style & (WS_SYSMENU | WS_MINIMIZEBOX)) != (WS_SYSMENU | WS_MINIMIZEBOX)) {
        return fail("task-bar entry style " + std::to_string(style));
    }
    return true;
}

// Minimises the application from its task-bar entry and restores it.
bool minimiseAndRestore(HWND window, HWND entry) {
    PostMessageW(entry, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    if (!waitUntil([&] { return !IsWindowVisible(window) && IsIconic(entry); }, kStepWait)) {
        return fail("minimising the task-bar entry left the window up");
    }
    PostMessageW(entry, WM_SYSCOMMAND, SC_RESTORE, 0);
    if (!waitUntil([&] { return IsWindowVisible(window) && !IsIconic(entry); }, kStepWait)) {
        return fail("restoring the task-bar entry did not bring the window back");
    }
    return true;
}

// Sends the command that closes the program and waits for it to end with 0.
bool endsWith(const Program& domainreg, HWND target, UINT message, WPARAM command,
              const std::string& what) {
    PostMessageW(target, message, command, 0);
    const std::optional<DWORD> exitCode = domainreg.waitForExit(kStepWait);
    return exitCode == DWORD{0} || fail("the program did not end with 0 after " + what);
}

// Starts the program and waits for its window.
HWND startedWindow(const Program& domainreg, const std::wstring& program) {
    if (!domainreg.started()) {
        fail("cannot start " + narrow(program));
        return nullptr;
    }
    HWND window = nullptr;
    if (!waitUntil([&] { return (window = findMainWindow(domainreg.id())) != nullptr; },
                   kWindowWait)) {
        fail("no window captioned \"" + narrow(kCaption) + "\"");
    }
    return window;
}

bool smoke(const std::wstring& program) {
    RawServer proxy;
    proxy.enqueue(okReply(std::string(domainreg::gbk::kNotRegisteredMarker) + "smokefree.com"));
    proxy.enqueue(okReply("<html>taken</html>"));
    proxy.enqueue(okReply(std::string(domainreg::gbk::kNotRegisteredMarker) + "smokeback.com"));

    Program domainreg(program);
    const HWND window = startedWindow(domainreg, program);
    if (window == nullptr || !frameIsADialog(window)) {
        return false;
    }
    const HWND entry = GetWindow(window, GW_OWNER);
    if (!entryStandsFor(domainreg.id(), entry)) {
        return false;
    }
    if (!activate(window)) {
        return fail("the window never came to the front");
    }

    const std::wstring welcome = memoText(window);
    if (!welcome.starts_with(L"欢迎使用Quorvel域名注册查询软件!\n")) {
        return fail("welcome text \"" + narrow(welcome.substr(0, 40)) + "\"");
    }
    fill(window, kEdit1, L"127.0.0.1");
    fill(window, kEdit2, std::to_wstring(proxy.port()));

    check(window, L"smokefree");
    if (!memoShows(window, L"smokefree.com未被注册。\n")) {
        return false;
    }
    check(window, L"smoketaken");
    if (!memoShows(window, L"smoketaken.com已注册。\n")) {
        return false;
    }
    check(window, L"가smoke");
    if (!memoShows(window, L"가smoke.com:查询出错!\n")) {
        return false;
    }

    if (!minimiseAndRestore(window, entry)) {
        return false;
    }
    check(window, L"smokeback");
    if (!memoShows(window, L"smokeback.com未被注册。\n")) {
        return false;
    }

    const auto requests = proxy.requests();
    if (requests.size() != 3) {
        return fail(std::to_string(requests.size()) + " requests reached the proxy, not 3");
    }
    for (const auto& request : requests) {
        if (!request.bytes.starts_with("GET http://") ||
            request.bytes.find("/cgi-bin/Check.cgi?domain=smoke") == std::string::npos) {
            return fail("request " + request.bytes.substr(0, request.bytes.find('\r')));
        }
    }

    if (!endsWith(domainreg, entry, WM_SYSCOMMAND, SC_CLOSE, "its task-bar entry's Close")) {
        return false;
    }

    Program again(program);
    const HWND second = startedWindow(again, program);
    return second != nullptr && endsWith(again, second, WM_CLOSE, 0, "its window closed");
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_smoke <path of domainreg.exe>\n");
        return 2;
    }
    if (!smoke(argv[1])) {
        return 1;
    }
    std::fprintf(stderr,
                 "windows smoke: caption, frame, task-bar entry, welcome text, both verdicts "
                 "through the proxy, the GBK error line, minimising from the task bar and both "
                 "ways to close all hold\n");
    return 0;
}
