// A tiny reparenting window manager for the window placement tests, one that tells clients of
// their frame late. Every managed window gets a frame with a 20-pixel title bar and 1-pixel
// borders (the extents left 1, right 1, top 20, bottom 1); the window's position is taken with
// static gravity, so the frame grows around the client area where the client put it.
//
// _NET_FRAME_EXTENTS of a managed window is set only once the client has painted (its
// background is no longer the black the root and the frame start with) and at least
// kLateReport after the map. A request for an estimate before mapping
// (_NET_REQUEST_FRAME_EXTENTS) is answered after the delay given as the only argument, in
// milliseconds, or never when it is negative (then the request is not listed as supported).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The elements are long because Xlib takes format 32 property data as an array of long, even where
// long has 64 bits.
constexpr long kExtents[] = {1, 1, 20, 1};  // left, right, top, bottom
constexpr int kBorder = 1;
constexpr int kTitle = 20;
constexpr auto kLateReport = std::chrono::milliseconds(100);
constexpr int kProbeX = 290;  // a point of bare window background in the test's client
constexpr int kProbeY = 10;

// Width and height are those of the client area, without the frame. `reported` goes from false to
// true once, when the extents have been set.
struct Managed {
    Window client;
    Window frame;
    int width, height;
    Clock::time_point mapped;
    bool reported;
};

// The window is usually not managed yet, since the request comes before mapping, so the answer is
// kept apart from Managed.
struct PendingAnswer {
    Window window;
    Clock::time_point due;
};

// A client may destroy its window between an event and the requests made in reply. Xlib's default
// handler would end the process on the resulting error.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// Single-threaded: start() must come before run(), which then handles events and the two timed
// jobs in turn, so the lists need no lock.
class LateWm {
public:
    LateWm(Display* display, int answerDelayMs)
        : m_display(display),
          m_root(DefaultRootWindow(display)),
          m_answerDelay(answerDelayMs),
          m_frameExtents(XInternAtom(display, "_NET_FRAME_EXTENTS", False)),
          m_requestExtents(XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False)) {}

    void start() {
        // The X server lets one client at a time redirect the root's children. The XSync comes
        // before ignoreErrors is installed, so that if another window manager is running, the
        // refusal still ends the program.
        XSelectInput(m_display, m_root, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(m_display, False);
        XSetErrorHandler(ignoreErrors);
        XSetWindowBackground(m_display, m_root, BlackPixel(m_display, 0));
        XClearWindow(m_display, m_root);

        // This window is never mapped. It and the root both carry its id, which is how clients
        // tell a running window manager from a property left behind by an old one.
        const Window check = XCreateSimpleWindow(m_display, m_root, 0, 0, 1, 1, 0, 0, 0);
        const Atom wmCheck = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
        for (const Window on : {m_root, check}) {
            XChangeProperty(m_display, on, wmCheck, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check), 1);
        }
        std::vector<Atom> supported{m_frameExtents};
        if (m_answerDelay >= 0) {
            supported.push_back(m_requestExtents);
        }
        XChangeProperty(m_display, m_root, XInternAtom(m_display, "_NET_SUPPORTED", False), XA_ATOM,
                        32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported.data()),
                        static_cast<int>(supported.size()));
        XSync(m_display, False);
    }

    void run() {
        pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
        for (;;) {
            // Drained before the poll because events that Xlib has already read into its own queue
            // no longer make the socket readable.
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                handle(event);
            }
            answerDueRequests();
            reportPaintedClients();
            // poll() does not send Xlib's buffered requests, so without this they could sit here
            // while a client waits. The 5 ms limit on the poll keeps the timed jobs running when
            // no events come.
            XFlush(m_display);
            ::poll(&connection, 1, 5);
        }
    }

private:
    void handle(XEvent& event) {
        switch (event.type) {
            case MapRequest:
                manage(event.xmaprequest.window);
                break;
            case ConfigureRequest:
                configure(event.xconfigurerequest);
                break;
            case ClientMessage:
                if (event.xclient.message_type == m_requestExtents && m_answerDelay >= 0) {
                    // With an argument of 50 the answer falls due 50 ms after the request is
                    // handled. With 0 it is due in the same pass of run().
                    m_answers.push_back({event.xclient.window,
                                         Clock::now() + std::chrono::milliseconds(m_answerDelay)});
                }
                break;
            // Destroying a mapped window brings UnmapNotify and then DestroyNotify. The first
            // removes the entry and the second finds nothing, which is harmless.
            case UnmapNotify:
            case DestroyNotify:
                forget(event.type == UnmapNotify ? event.xunmap.window
                                                 : event.xdestroywindow.window);
                break;
            default:
                break;
        }
    }

    // The pointer goes into m_managed and holds only until an entry is added or erased.
    Managed* find(Window client) {
        for (Managed& managed : m_managed) {
            if (managed.client == client) {
                return &managed;
            }
        }
        return nullptr;
    }

    void manage(Window client) {
        // A client that is already framed must not get a second frame, so its map request is just
        // carried out.
        if (find(client) != nullptr) {
            XMapWindow(m_display, client);
            return;
        }
        XWindowAttributes attributes;
        // The client may have gone since it asked to be mapped; then there is nothing to frame.
        if (!XGetWindowAttributes(m_display, client, &attributes)) {
            return;
        }
        // A client at (100, 200) of 300x150 gets a frame at (99, 180) of 302x171, which leaves the
        // client area at its old place on the root.
        const Window frame =
            XCreateSimpleWindow(m_display, m_root, attributes.x - kBorder, attributes.y - kTitle,
                                static_cast<unsigned>(attributes.width + 2 * kBorder),
                                static_cast<unsigned>(attributes.height + kTitle + kBorder), 0, 0,
                                BlackPixel(m_display, 0));
        // The client's own moves and resizes come here as requests; its end is seen too.
        XSelectInput(m_display, frame, SubstructureRedirectMask);
        XSelectInput(m_display, client, StructureNotifyMask);
        // Should this process end, the X server moves the windows in its save set back to the root
        // instead of destroying them with their frames.
        XAddToSaveSet(m_display, client);
        XReparentWindow(m_display, client, frame, kBorder, kTitle);
        // The client is mapped inside the still unmapped frame, so both appear together when the
        // frame is mapped.
        XMapWindow(m_display, client);
        XMapWindow(m_display, frame);
        m_managed.push_back(
            {client, frame, attributes.width, attributes.height, Clock::now(), false});
        tellPosition(m_managed.back(), attributes.x, attributes.y);
    }

    // The synthetic ConfigureNotify a managed client gets: its place on the root window.
    void tellPosition(const Managed& managed, int x, int y) {
        // A real ConfigureNotify gives a position relative to the parent, which is now the frame,
        // here always (1, 20). The synthetic one carries root coordinates.
        XEvent notify{};
        notify.xconfigure.type = ConfigureNotify;
        notify.xconfigure.event = managed.client;
        notify.xconfigure.window = managed.client;
        notify.xconfigure.x = x;
        notify.xconfigure.y = y;
        notify.xconfigure.width = managed.width;
        notify.xconfigure.height = managed.height;
        XSendEvent(m_display, managed.client, False, StructureNotifyMask, &notify);
    }

    void configure(const XConfigureRequestEvent& request) {
        Managed* managed = find(request.window);
        if (managed == nullptr) {
            // The request of an unmanaged window is passed on as it came; value_mask says which of
            // these fields count.
            XWindowChanges changes{
                request.x,     request.y,     request.width, request.height, request.border_width,
                request.above, request.detail};
            XConfigureWindow(m_display, request.window, static_cast<unsigned>(request.value_mask),
                             &changes);
            return;
        }
        Window child;
        int x = 0;
        int y = 0;
        // Starts from the client's present place on the root, so a request with only a new width
        // keeps x and y. Requested positions mean the client area, not the frame.
        XTranslateCoordinates(m_display, managed->client, m_root, 0, 0, &x, &y, &child);
        if (request.value_mask & CWX) {
            x = request.x;
        }
        if (request.value_mask & CWY) {
            y = request.y;
        }
        if (request.value_mask & CWWidth) {
            managed->width = request.width;
        }
        if (request.value_mask & CWHeight) {
            managed->height = request.height;
        }
        // Only the frame moves, as the client keeps its offset within it; the client itself is
        // just resized.
        XMoveResizeWindow(m_display, managed->frame, x - kBorder, y - kTitle,
                          static_cast<unsigned>(managed->width + 2 * kBorder),
                          static_cast<unsigned>(managed->height + kTitle + kBorder));
        XResizeWindow(m_display, managed->client, static_cast<unsigned>(managed->width),
                      static_cast<unsigned>(managed->height));
        // Needed after a pure move above all: the client has not moved within its frame, so the X
        // server sends it no event of its own.
        tellPosition(*managed, x, y);
    }

    void forget(Window client) {
        for (auto it = m_managed.begin(); it != m_managed.end(); ++it) {
            if (it->client == client) {
                XDestroyWindow(m_display, it->frame);
                m_managed.erase(it);
                return;
            }
        }
    }

    void setExtents(Window window) {
        XChangeProperty(m_display, window, m_frameExtents, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kExtents), 4);
    }

    void answerDueRequests() {
        const auto now = Clock::now();
        for (auto it = m_answers.begin(); it != m_answers.end();) {
            if (it->due <= now) {
                setExtents(it->window);
                it = m_answers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void reportPaintedClients() {
        for (Managed& managed : m_managed) {
            // Waiting for kLateReport even when the client paints at once guarantees a time in
            // which it is mapped without knowing its frame.
            if (managed.reported || Clock::now() - managed.mapped < kLateReport) {
                continue;
            }
            // Fails while the window is not viewable or the point lies outside it; the next pass
            // tries again. With kProbeX at 290, a client narrower than 291 pixels is never
            // reported.
            XImage* image =
                XGetImage(m_display, managed.client, kProbeX, kProbeY, 1, 1, AllPlanes, ZPixmap);
            if (image == nullptr) {
                continue;
            }
            // Until the client paints, the point is expected to show the black behind it, so a
            // client that paints this point black counts as unpainted.
            const bool painted = XGetPixel(image, 0, 0) != BlackPixel(m_display, 0);
            XDestroyImage(image);
            if (painted) {
                managed.reported = true;
                setExtents(managed.client);
            }
        }
    }

    Display* const m_display;
    const Window m_root;
    const int m_answerDelay;
    const Atom m_frameExtents;
    const Atom m_requestExtents;
    std::vector<Managed> m_managed;
    std::vector<PendingAnswer> m_answers;
};

}  // namespace

int main(int argc, char* argv[]) {
    // Without an argument the estimate is neither listed nor answered. Text that is not a number
    // gives 0, an answer without delay.
    const int answerDelayMs = argc > 1 ? std::atoi(argv[1]) : -1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "latewm: no display\n");
        return 1;
    }
    LateWm wm(display, answerDelayMs);
    wm.start();
    // The loop has no way out: the process ends when it is killed or when Xlib loses its
    // connection to the display.
    wm.run();
}
