#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

// Where a managed top-level window ended up, seen from outside by another X client.
struct Placement {
    int frameX, frameY, frameWidth, frameHeight;           // the outer frame: the root's child
    int clientX, clientY;                                  // the client area, on the root window
    int extentLeft, extentRight, extentTop, extentBottom;  // _NET_FRAME_EXTENTS
    bool movedAfterMap;  // the frame moved after it was first mapped
};

// A second X client on a display: waits for a window manager and watches a program's window
// from its creation until it is framed, reported and still.
class XObserver {
public:
    explicit XObserver(const std::string& display);
    ~XObserver();
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    bool connected() const;
    int screenWidth() const;
    int screenHeight() const;

    // Whether a window manager announced itself (_NET_SUPPORTING_WM_CHECK) within `limit`.
    bool waitForManager(std::chrono::milliseconds limit);
    // Drops what an ended manager left on the root window.
    void forgetManager();

    // Starts recording the root's children; call before the program starts.
    void watch();
    // The placement of the window of process `pid`, once it has frame extents and nothing has
    // moved for `quiet`; nothing if that does not happen within `limit`.
    std::optional<Placement> waitForPlacement(long pid, std::chrono::milliseconds quiet,
                                              std::chrono::milliseconds limit);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace testing_support
