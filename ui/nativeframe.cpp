#include "ui/nativeframe.h"

#include <QString>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>
#include <optional>
#include <span>
#endif

namespace domainreg {

#ifdef Q_OS_WIN

namespace {

constexpr wchar_t kEntryClass[] = L"DomainregTaskbarEntry";
// A captioned popup with a window menu and a minimise box: the task bar minimises only a window
// that has one.
constexpr DWORD kEntryStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Window commands the entry has no use for: it is never moved, sized or maximised.
constexpr UINT kEntryDropped[] = {SC_MOVE, SC_SIZE, SC_MAXIMIZE};
// Where the entry stays, with no size: as far off every screen as Windows puts a minimised
// window.
constexpr POINT kAway{-32000, -32000};
// Posted to the entry once it is activated: the main window takes the activation over.
constexpr UINT kPassActivation = WM_APP + 1;

void dropWindowCommands(HWND window, std::span<const UINT> commands) {
    HMENU menu = GetSystemMenu(window, FALSE);
    if (menu == nullptr) {
        return;
    }
    for (const UINT command : commands) {
        DeleteMenu(menu, command, MF_BYCOMMAND);
    }
}

}  // namespace

void trimWindowMenu(QWidget& window) {
    static constexpr UINT kDropped[] = {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE};
    dropWindowCommands(reinterpret_cast<HWND>(window.winId()), kDropped);
}

class TaskbarEntry::Native final : public QAbstractNativeEventFilter {
public:
    Native(QWidget& owned, const QString& title) : m_owned(owned) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        registerClass(instance);
        // Shown, so that it has the task-bar button, with nothing to see or to click.
        m_entry = CreateWindowExW(0, kEntryClass, reinterpret_cast<const wchar_t*>(title.utf16()),
                                  kEntryStyle, kAway.x, kAway.y, 0, 0, nullptr, nullptr, instance,
                                  nullptr);
        if (m_entry == nullptr) {
            return;
        }
        SetWindowLongPtrW(m_entry, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        dropWindowCommands(m_entry, kEntryDropped);
        QCoreApplication::instance()->installNativeEventFilter(this);
        if (QWindow* window = owned.windowHandle()) {
            m_hidden =
                QObject::connect(window, &QWindow::visibleChanged, window, [this](bool shown) {
                    if (!shown) {
                        ShowWindow(m_entry, SW_HIDE);
                    }
                });
        }
    }

    ~Native() override {
        QObject::disconnect(m_hidden);
        if (QCoreApplication* app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
        }
        if (m_entry == nullptr) {
            return;
        }
        // Windows destroys the windows an owner owns with it: the main window is let go first.
        if (const HWND owned = ownedHandle(); owned != nullptr && ownerOf(owned) == m_entry) {
            SetWindowLongPtrW(owned, GWLP_HWNDPARENT, 0);
        }
        SetWindowLongPtrW(m_entry, GWLP_USERDATA, 0);
        DestroyWindow(m_entry);
    }

    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // Qt sets the main window's owner from its transient parent (none) just before it calls
    // ShowWindow, and the task bar gives a button to a window that is unowned at the moment it
    // turns visible. ShowWindow's own WM_SHOWWINDOW (lParam 0) comes before that moment: the
    // entry is shown and made the owner there.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG") {
            return false;
        }
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_SHOWWINDOW && msg->wParam != 0 && msg->lParam == 0 &&
            msg->hwnd == ownedHandle()) {
            ShowWindow(m_entry, SW_SHOWNOACTIVATE);
            if (ownerOf(msg->hwnd) != m_entry) {
                SetWindowLongPtrW(msg->hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(m_entry));
            }
        }
        return false;  // Qt handles the message as usual
    }

private:
    static HWND ownerOf(HWND window) { return GetWindow(window, GW_OWNER); }

    static void registerClass(HINSTANCE instance) {
        WNDCLASSEXW entryClass{};
        entryClass.cbSize = sizeof entryClass;
        if (GetClassInfoExW(instance, kEntryClass, &entryClass)) {
            return;
        }
        entryClass.lpfnWndProc = windowProc;
        entryClass.hInstance = instance;
        // The program's icon under the name Qt looks for, else the system's application icon:
        // the icon Qt's own windows carry.
        entryClass.hIcon = LoadIconW(instance, L"IDI_ICON1");
        if (entryClass.hIcon == nullptr) {
            entryClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        }
        entryClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        entryClass.lpszClassName = kEntryClass;
        RegisterClassExW(&entryClass);
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (auto* self = reinterpret_cast<Native*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
            if (const std::optional<LRESULT> result = self->handle(message, wParam, lParam)) {
                return *result;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // The entry's own handling of a message, or nullopt for the default one. Minimising and
    // restoring are the default's: Windows hides the windows an owner owns while it is
    // minimised and shows them again with it.
    std::optional<LRESULT> handle(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
            case WM_SYSCOMMAND:
                // Restoring activates the entry, or finds it active as it stayed while minimised:
                // either way the main window, which comes back with it, takes over.
                if ((wParam & 0xFFF0) == SC_RESTORE) {
                    PostMessageW(m_entry, kPassActivation, 0, 0);
                }
                return std::nullopt;
            case WM_WINDOWPOSCHANGING:
                // It stays off the screens with no size, minimised too, where it would otherwise
                // take an icon's size and place. Under wine a window on a screen is handed to the
                // X window manager, whose late report of a minimising would minimise the entry
                // again after it has been restored.
                if (auto* place = reinterpret_cast<WINDOWPOS*>(lParam)) {
                    place->x = kAway.x;
                    place->y = kAway.y;
                    place->cx = 0;
                    place->cy = 0;
                }
                return std::nullopt;
            case WM_ACTIVATE:
                if (LOWORD(wParam) != WA_INACTIVE) {
                    PostMessageW(m_entry, kPassActivation, 0, 0);
                }
                return std::nullopt;
            case kPassActivation:
                passActivation();
                return 0;
            case WM_CLOSE:
                // The entry's Close is the main window's, which ends the program.
                PostMessageW(ownedHandle(), WM_CLOSE, 0, 0);
                return 0;
            default:
                return std::nullopt;
        }
    }

    // The entry was activated or restored (from the task bar or Alt+Tab) and is still active
    // and not minimised: the main window, or the box it shows, takes the activation and with it
    // the keyboard.
    void passActivation() const {
        const HWND owned = ownedHandle();
        if (GetActiveWindow() != m_entry || IsIconic(m_entry) || owned == nullptr ||
            !IsWindowVisible(owned)) {
            return;
        }
        SetForegroundWindow(GetLastActivePopup(owned));
    }

    HWND ownedHandle() const { return reinterpret_cast<HWND>(m_owned.internalWinId()); }

    QWidget& m_owned;
    HWND m_entry = nullptr;
    QMetaObject::Connection m_hidden;
};

TaskbarEntry::TaskbarEntry(QWidget& mainWindow, const QString& title)
    : m_native(std::make_unique<Native>(mainWindow, title)) {}

#else

void trimWindowMenu(QWidget&) {}

class TaskbarEntry::Native {};

TaskbarEntry::TaskbarEntry(QWidget&, const QString&) {}

#endif

TaskbarEntry::~TaskbarEntry() = default;

}  // namespace domainreg
