#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // The client window of process `pid`, mapped or not (iconified); 0 when there is none.
    unsigned long clientWindow(long pid) const;
    bool mapped(unsigned long window) const;
    // The 32-bit values of a property of any type, empty when it is missing.
    std::vector<long> property(unsigned long window, const std::string& name) const;
    // The names of the atoms a property lists.
    std::vector<std::string> atomNames(unsigned long window, const std::string& name) const;
    long atom(const std::string& name) const;
    // A client message about `window` to the window manager, as a pager or task bar sends it.
    void sendMessage(unsigned long window, const std::string& type,
                     const std::array<long, 5>& data);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace testing_support
