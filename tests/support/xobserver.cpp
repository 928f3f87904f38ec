/*
 * An Xlib connection of its own looks at the display from outside the program under test, partly
 * by asking the server and partly by recording events on the root window's children. The
 * constructor opens the connection and looks up the atoms that later queries share. Watching must
 * begin before the program starts: it selects the events, and the placement wait then drains them
 * into one list while it polls for the client, its frame extents and a quiet spell. The event list
 * and the time of the last change live in the hidden state, so a new watch clears both.
 */
#include "tests/support/xobserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A structure event of one of the root's children, in the order the server sent them.
struct Seen {
    Window window;
    int type;
    // Relative to the root. A MapNotify carries no position and is stored with 0, 0, which
    // movedAfterMap does not read.
    int x, y;
};

// Xlib's default handler ends the process on a protocol error. With this one a request on a
// vanished window just fails, and the callers below read that from its return value. The handler
// is set for the whole process, not for one connection.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

struct XObserver::State {
    // Null when the display could not be opened. The queries pass it to Xlib unchecked, so
    // connected() has to be asked first.
    Display* display = nullptr;
    Window root = 0;
    Atom pid = 0, frameExtents = 0, wmCheck = 0;
    std::vector<Seen> seen;
    // Set by watch() and by each recorded event; waitForPlacement measures its quiet time from
    // here.
    Clock::time_point lastChange;

    // The 32-bit values of a property, empty when it is missing.
    std::vector<long> values(Window window, Atom name, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> result;
        // The length 64 counts 32-bit units, so at most 64 values are read. A missing property is
        // also a Success, with format 0, and one of another type comes with a count of 0; both
        // give an empty result.
        if (XGetWindowProperty(display, window, name, 0, 64, False, type, &actualType, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                // Xlib delivers format 32 as an array of C longs, even where a long has 64 bits,
                // so reading it as 32-bit integers would split each value.
                const auto* longs = reinterpret_cast<const long*>(data);
                result.assign(longs, longs + count);
            }
            XFree(data);
        }
        return result;
    }

    // Direct children only, in stacking order from the bottom up; empty for a childless window or
    // one that is already gone.
    std::vector<Window> children(Window parent) const {
        Window rootReturn = 0;
        Window parentReturn = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (XQueryTree(display, parent, &rootReturn, &parentReturn, &list, &count) && list) {
            result.assign(list, list + count);
            XFree(list);
        }
        return result;
    }

    // A mapped window below an unmapped ancestor counts as mapped too. A window that has gone
    // counts as not mapped.
    bool mapped(Window window) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, window, &attributes) &&
               attributes.map_state != IsUnmapped;
    }

    // The mapped window of process `pid` under `parent`, a few levels down, and the root's
    // child that holds it.
    std::optional<std::pair<Window, Window>> findClient(long pidValue,
                                                        bool mappedOnly = true) const {
        // Searches each child of the root breadth first through three levels: the child itself,
        // its children and its grandchildren. A client inside a manager's frame is found below
        // `top`; without a frame both halves of the returned pair are the same window.
        for (const Window top : children(root)) {
            std::vector<Window> level{top};
            for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
                std::vector<Window> next;
                for (const Window window : level) {
                    // The property must hold exactly one value equal to the pid; a window without
                    // it yields an empty vector and does not match.
                    if (values(window, pid, XA_CARDINAL) == std::vector<long>{pidValue} &&
                        (!mappedOnly || mapped(window))) {
                        return std::pair{window, top};
                    }
                    for (const Window child : children(window)) {
                        next.push_back(child);
                    }
                }
                level = std::move(next);
            }
        }
        return std::nullopt;
    }

    void pump() {
        // XPending reads what has arrived without waiting, so XNextEvent has an event ready and
        // pump never blocks.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
                case CreateNotify:
                    seen.push_back({event.xcreatewindow.window, CreateNotify, event.xcreatewindow.x,
                                    event.xcreatewindow.y});
                    break;
                case ConfigureNotify:
                    seen.push_back({event.xconfigure.window, ConfigureNotify, event.xconfigure.x,
                                    event.xconfigure.y});
                    break;
                case MapNotify:
                    seen.push_back({event.xmap.window, MapNotify, 0, 0});
                    break;
                default:
                    // Goes on with the outer loop past the time stamp, so other events do not
                    // prolong the wait for quiet.
                    continue;
            }
            lastChange = Clock::now();
        }
    }

    // Whether the frame changed its place after it was first mapped.
    bool movedAfterMap(Window frame) const {
        // Holds the last place known before the map. Create at 0,0, configure to 100,50, map,
        // configure to 100,50 again is no move; a further configure to 120,50 is one. A mere
        // resize keeps x and y and does not count.
        int x = 0;
        int y = 0;
        bool shown = false;
        for (const Seen& event : seen) {
            if (event.window != frame) {
                continue;
            }
            if (event.type == MapNotify) {
                shown = true;
            } else if (shown && (event.x != x || event.y != y)) {
                return true;
            } else {
                x = event.x;
                y = event.y;
            }
        }
        return false;
    }
};

XObserver::XObserver(const std::string& display) : m_state(std::make_unique<State>()) {
    m_state->display = XOpenDisplay(display.c_str());
    if (m_state->display == nullptr) {
        return;
    }
    XSetErrorHandler(ignoreErrors);  // windows come and go while they are looked at
    m_state->root = DefaultRootWindow(m_state->display);
    // False creates an atom that does not exist yet, so these stay valid even when no manager has
    // run on the display.
    m_state->pid = XInternAtom(m_state->display, "_NET_WM_PID", False);
    m_state->frameExtents = XInternAtom(m_state->display, "_NET_FRAME_EXTENTS", False);
    m_state->wmCheck = XInternAtom(m_state->display, "_NET_SUPPORTING_WM_CHECK", False);
}

// Defined here because the unique_ptr can delete State only where that type is complete.
XObserver::~XObserver() {
    if (m_state->display != nullptr) {
        XCloseDisplay(m_state->display);
    }
}

bool XObserver::connected() const {
    return m_state->display != nullptr;
}

int XObserver::screenWidth() const {
    return DisplayWidth(m_state->display, 0);
}

int XObserver::screenHeight() const {
    return DisplayHeight(m_state->display, 0);
}

bool XObserver::waitForManager(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The root's property names a window that must carry the same property with its own id. If
        // the root says 0x400001, window 0x400001 must say so too; a leftover from an ended
        // manager names a window that is gone and fails this.
        const std::vector<long> check = m_state->values(m_state->root, m_state->wmCheck, XA_WINDOW);
        if (check.size() == 1 &&
            m_state->values(static_cast<Window>(check[0]), m_state->wmCheck, XA_WINDOW) == check) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void XObserver::forgetManager() {
    XDeleteProperty(m_state->display, m_state->root, m_state->wmCheck);
    // Returns once the server has handled the deletion, so a manager started next finds the root
    // without it.
    XSync(m_state->display, False);
}

void XObserver::watch() {
    // Reports on direct children of the root only: a frame is covered, a client inside it is not.
    // The sync below also makes sure the selection is in force before the program starts.
    XSelectInput(m_state->display, m_state->root, SubstructureNotifyMask);
    XSync(m_state->display, True);  // drop what came before
    m_state->seen.clear();
    m_state->lastChange = Clock::now();
}

std::optional<Placement> XObserver::waitForPlacement(long pid, std::chrono::milliseconds quiet,
                                                     std::chrono::milliseconds limit) {
    State& s = *m_state;
    const auto deadline = Clock::now() + limit;
    // When four extents were first read. Property changes are not among the recorded events, so
    // this needs its own quiet time: extents at 40 ms, a last event at 90 ms and a `quiet` of 200
    // ms give a result at 290 ms at the earliest.
    std::optional<Clock::time_point> extentsSeen;
    while (Clock::now() < deadline) {
        s.pump();
        const auto client = s.findClient(pid);
        std::vector<long> extents;
        if (client) {
            extents = s.values(client->first, s.frameExtents, XA_CARDINAL);
        }
        if (extents.size() == 4 && !extentsSeen) {
            extentsSeen = Clock::now();
        }
        const auto now = Clock::now();
        if (extentsSeen && now - s.lastChange >= quiet && now - *extentsSeen >= quiet) {
            Window child = 0;
            Window rootReturn = 0;
            int x = 0;
            int y = 0;
            unsigned width = 0;
            unsigned height = 0;
            unsigned border = 0;
            unsigned depth = 0;
            int clientX = 0;
            int clientY = 0;
            // The frame's position is relative to its parent, the root, while the client's origin
            // has to be translated because it may lie inside the frame. A window that vanished
            // meanwhile ends the wait with nothing.
            if (!XGetGeometry(s.display, client->second, &rootReturn, &x, &y, &width, &height,
                              &border, &depth) ||
                !XTranslateCoordinates(s.display, client->first, s.root, 0, 0, &clientX, &clientY,
                                       &child)) {
                return std::nullopt;
            }
            // XGetGeometry leaves the border out of the size, so it is added on both sides: width
            // 300 with a border of 2 gives 304. The extents come in the property's order: left,
            // right, top, bottom.
            return Placement{x,
                             y,
                             static_cast<int>(width + 2 * border),
                             static_cast<int>(height + 2 * border),
                             clientX,
                             clientY,
                             static_cast<int>(extents[0]),
                             static_cast<int>(extents[1]),
                             static_cast<int>(extents[2]),
                             static_cast<int>(extents[3]),
                             s.movedAfterMap(client->second)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

unsigned long XObserver::clientWindow(long pid) const {
    const auto client = m_state->findClient(pid, false);
    return client ? client->first : 0;
}

bool XObserver::mapped(unsigned long window) const {
    return m_state->mapped(window);
}

std::vector<long> XObserver::property(unsigned long window, const std::string& name) const {
    return m_state->values(window, XInternAtom(m_state->display, name.c_str(), False),
                           AnyPropertyType);
}

std::vector<std::string> XObserver::atomNames(unsigned long window, const std::string& name) const {
    std::vector<std::string> names;
    for (const long atom : property(window, name)) {
        // An invalid atom yields null and is left out, so the result can be shorter than the
        // property.
        if (char* text = XGetAtomName(m_state->display, static_cast<Atom>(atom))) {
            names.emplace_back(text);
            XFree(text);
        }
    }
    return names;
}

// A long, so that it compares with values from property() and fits into the data of sendMessage().
long XObserver::atom(const std::string& name) const {
    return static_cast<long>(XInternAtom(m_state->display, name.c_str(), False));
}

void XObserver::sendMessage(unsigned long window, const std::string& type,
                            const std::array<long, 5>& data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_state->display, type.c_str(), False);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) {
        event.xclient.data.l[i] = data[i];
    }
    // The event is sent to the root and names the window it is about; the mask makes it reach the
    // client that selected substructure redirection there, which is the window manager.
    XSendEvent(m_state->display, m_state->root, False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(m_state->display, False);
}

}  // namespace testing_support
