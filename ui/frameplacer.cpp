#include "ui/frameplacer.h"

#include <QGuiApplication>
#include <QMargins>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "ui/look.h"

#if defined(DOMAINREG_HAVE_XCB) && QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>
#define DOMAINREG_FOLLOW_X11_FRAME 1
#endif

namespace {

// Moves the window's client area to where the frame around it is centred on the primary screen.
void placeCentred(QWidget& window, const QMargins& frame) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QSize client = window.size();
    const QPoint outer = domainreg::centredPosition(screen->geometry(), client.grownBy(frame));
    window.setGeometry(QRect(outer + QPoint(frame.left(), frame.top()), client));
}

}  // namespace

#ifdef DOMAINREG_FOLLOW_X11_FRAME

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// _MOTIF_WM_HINTS: the fields flags, functions, decorations, input mode and status.
constexpr std::uint32_t kMotifFunctions = 1u << 0;
constexpr std::uint32_t kMotifDecorations = 1u << 1;
constexpr std::uint32_t kMotifMove = 1u << 2;
constexpr std::uint32_t kMotifMinimize = 1u << 3;
constexpr std::uint32_t kMotifClose = 1u << 5;
constexpr std::uint32_t kMotifBorder = 1u << 1;
constexpr std::uint32_t kMotifTitle = 1u << 3;
// A dialog frame: a border and a caption, without the window-menu button (the icon) and without
// minimise, maximise or resize handles; it can be moved, closed and minimised (from the task
// bar), never resized or maximised. Qt's flags tie the minimise function to its button.
constexpr std::uint32_t kDialogFrameHints[5] = {kMotifFunctions | kMotifDecorations,
                                                kMotifMove | kMotifMinimize | kMotifClose,
                                                kMotifBorder | kMotifTitle, 0, 0};

// How long the window waits before its first map for the window manager's estimate.
constexpr auto kEstimateWait = std::chrono::milliseconds(250);
constexpr int kMaxTreeDepth = 16;

}  // namespace

// Watches the window's X events for news of its frame. It re-centres the window whenever the
// frame it knows changes, until the window turns up at a place it did not ask for with the
// frame unchanged: then someone else (the user, through the window manager) moved it.
class FramePlacer::X11Follower final : public QAbstractNativeEventFilter {
public:
    static std::unique_ptr<X11Follower> attach(QWidget& window) {
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr || x11->connection() == nullptr) {
            return nullptr;
        }
        std::unique_ptr<X11Follower> follower(new X11Follower(window, x11->connection()));
        if (follower->m_root == XCB_NONE) {
            return nullptr;
        }
        follower->stateFrameHints();
        follower->askForEstimate();
        follower->place(follower->frame());
        QCoreApplication::instance()->installNativeEventFilter(follower.get());
        return follower;
    }

    ~X11Follower() override {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window == m_id && notify->atom == m_motifHints) {
                keepFrameHints();
            }
        }
        if (m_released) {
            return false;
        }
        switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (notify->window == m_id && notify->atom == m_frameExtents) {
                    frameReported();
                }
                break;
            }
            case XCB_REPARENT_NOTIFY:
                if (reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window == m_id) {
                    frameReported();
                }
                break;
            case XCB_CONFIGURE_NOTIFY:
                if (reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == m_id) {
                    moved();
                }
                break;
            default:
                break;
        }
        return false;  // Qt handles every event as usual
    }

private:
    X11Follower(QWidget& window, xcb_connection_t* connection)
        : m_window(window),
          m_connection(connection),
          m_id(static_cast<xcb_window_t>(window.winId())),
          m_frameExtents(atom("_NET_FRAME_EXTENTS")),
          m_motifHints(atom("_MOTIF_WM_HINTS")),
          m_requestFrameExtents(atom("_NET_REQUEST_FRAME_EXTENTS")),
          m_supported(atom("_NET_SUPPORTED")),
          m_wmCheck(atom("_NET_SUPPORTING_WM_CHECK")) {
        const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_id), nullptr));
        m_root = geometry ? geometry->root : xcb_window_t{XCB_NONE};
    }

    xcb_atom_t atom(const char* name) const {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                             std::uint32_t length) const {
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, length),
            nullptr));
    }

    // The first 32-bit value of a property, if it has one.
    std::optional<std::uint32_t> firstValue(xcb_window_t window, xcb_atom_t name,
                                            xcb_atom_t type) const {
        const auto reply = property(window, name, type, 1);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
            return std::nullopt;
        }
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    }

    // Replaces the hints Qt derived from the window's flags; the estimate depends on them.
    void stateFrameHints() const {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_id, m_motifHints, m_motifHints,
                            32, std::size(kDialogFrameHints), kDialogFrameHints);
    }

    // Qt writes its hints again when it shows the window: ours go back at once.
    void keepFrameHints() const {
        const auto reply = property(m_id, m_motifHints, m_motifHints, std::size(kDialogFrameHints));
        const bool ours = reply && reply->format == 32 &&
                          xcb_get_property_value_length(reply.get()) == sizeof kDialogFrameHints &&
                          std::memcmp(xcb_get_property_value(reply.get()), kDialogFrameHints,
                                      sizeof kDialogFrameHints) == 0;
        if (!ours) {
            stateFrameHints();
            xcb_flush(m_connection);
        }
    }

    // Whether a live window manager answers _NET_REQUEST_FRAME_EXTENTS: its check window
    // names itself, and it lists the request among what it supports.
    bool managerEstimatesFrames() const {
        const auto check = firstValue(m_root, m_wmCheck, XCB_ATOM_WINDOW);
        if (!check || firstValue(*check, m_wmCheck, XCB_ATOM_WINDOW) != check) {
            return false;
        }
        constexpr std::uint32_t kMaxAtoms = 1024;
        const auto reply = property(m_root, m_supported, XCB_ATOM_ATOM, kMaxAtoms);
        if (!reply || reply->format != 32) {
            return false;
        }
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        const int count = xcb_get_property_value_length(reply.get()) / 4;
        return std::find(atoms, atoms + count, m_requestFrameExtents) != atoms + count;
    }

    // Asks the window manager what frame it will give the unmapped window, and waits a little
    // for the answer so that the window is mapped where it belongs.
    void askForEstimate() const {
        if (!managerEstimatesFrames()) {
            return;
        }
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = m_id;
        request.type = m_requestFrameExtents;
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&request));
        xcb_flush(m_connection);
        const auto deadline = std::chrono::steady_clock::now() + kEstimateWait;
        while (!reportedExtents() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    std::optional<QMargins> reportedExtents() const {
        const auto reply = property(m_id, m_frameExtents, XCB_ATOM_CARDINAL, 4);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16) {
            return std::nullopt;
        }
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    }

    std::optional<QPoint> rootPosition() const {
        const Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, m_id, m_root, 0, 0), nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return QPoint(reply->dst_x, reply->dst_y);
    }

    // The frame read off the window tree: the top-level window that holds ours, once the
    // window manager has reparented it, around our client area.
    std::optional<QMargins> treeFrame() const {
        xcb_window_t topLevel = m_id;
        for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
            const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(
                m_connection, xcb_query_tree(m_connection, topLevel), nullptr));
            if (!tree) {
                return std::nullopt;
            }
            if (tree->parent == tree->root || tree->parent == XCB_NONE) {
                break;
            }
            topLevel = tree->parent;
        }
        if (topLevel == m_id) {
            return std::nullopt;
        }
        const Reply<xcb_get_geometry_reply_t> outer(xcb_get_geometry_reply(
            m_connection, xcb_get_geometry(m_connection, topLevel), nullptr));
        const std::optional<QPoint> client = rootPosition();
        if (!outer || !client) {
            return std::nullopt;
        }
        const int border = outer->border_width;
        const QRect frame(outer->x, outer->y, outer->width + 2 * border,
                          outer->height + 2 * border);
        const QRect inner(*client, m_window.size());
        return QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                        frame.right() - inner.right(), frame.bottom() - inner.bottom());
    }

    QMargins frame() const { return reportedExtents().value_or(treeFrame().value_or(QMargins())); }

    void place(const QMargins& frame) {
        m_frame = frame;
        placeCentred(m_window, frame);
        m_target = m_window.geometry().topLeft();
        m_settled = false;
    }

    void frameReported() {
        const QMargins now = frame();
        if (now != m_frame) {
            place(now);
        }
    }

    // The window is where it was put, still on its way there, or moved by someone else.
    void moved() {
        const std::optional<QPoint> position = rootPosition();
        if (!position) {
            return;
        }
        if (*position == m_target) {
            m_settled = true;
        } else if (m_settled) {
            const QMargins now = frame();
            if (now != m_frame) {
                place(now);
            } else {
                m_released = true;
            }
        }
    }

    QWidget& m_window;
    xcb_connection_t* const m_connection;
    const xcb_window_t m_id;
    const xcb_atom_t m_frameExtents;
    const xcb_atom_t m_motifHints;
    const xcb_atom_t m_requestFrameExtents;
    const xcb_atom_t m_supported;
    const xcb_atom_t m_wmCheck;
    xcb_window_t m_root = XCB_NONE;
    QMargins m_frame;
    QPoint m_target;          // where the client area was last put, on the root window
    bool m_settled = false;   // it has been seen there
    bool m_released = false;  // moved by someone else: no more placing
};

#else

class FramePlacer::X11Follower {
public:
    static std::unique_ptr<X11Follower> attach(QWidget&) { return nullptr; }
};

#endif

FramePlacer::FramePlacer(QWidget& window) : m_x11(X11Follower::attach(window)) {
    if (!m_x11) {
        const QWindow* handle = window.windowHandle();
        placeCentred(window, handle != nullptr ? handle->frameMargins() : QMargins());
    }
}

FramePlacer::~FramePlacer() = default;
