#pragma once

#include <memory>

class QWidget;

// Places a top-level window centred on the whole primary screen by its outer frame.
//
// Most window systems know the frame once the window exists. On X11 only the window manager
// knows it, and it may tell late: before the first map the placer asks it for an estimate
// (_NET_REQUEST_FRAME_EXTENTS, waiting briefly for the answer), and afterwards it follows every
// report of the frame (_NET_FRAME_EXTENTS, the reparenting into a frame) and centres the window
// again, until someone else moves it. There it also states the frame (_MOTIF_WM_HINTS) before
// asking: a border and a caption with the Close button only; moving, closing and minimising
// (from the task bar) allowed, resizing and maximising not.
class FramePlacer {
public:
    // For a window that is created and not yet shown; it must outlive the placer.
    explicit FramePlacer(QWidget& window);
    ~FramePlacer();
    FramePlacer(const FramePlacer&) = delete;
    FramePlacer& operator=(const FramePlacer&) = delete;

private:
    class X11Follower;
    std::unique_ptr<X11Follower> m_x11;
};
