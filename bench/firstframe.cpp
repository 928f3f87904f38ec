// Preloaded into a Qt Widgets program (LD_PRELOAD) to time its start-up: when the first paint of
// a top-level widget has been delivered and flushed, it writes the CLOCK_MONOTONIC time and the
// process's VmHWM and VmRSS (KiB) to the file named by DOMAINREG_FIRST_FRAME_REPORT, then ends
// the process. The program itself is unchanged: the hook comes in through a start-up routine
// that QCoreApplication's constructor runs.

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

constexpr const char* kReportVariable = "DOMAINREG_FIRST_FRAME_REPORT";

// A field of /proc/self/status in KiB, or -1.
long statusKiB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

[[noreturn]] void reportAndExit() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long peak = statusKiB("VmHWM");
    const long resident = statusKiB("VmRSS");
    {
        std::ofstream report(std::getenv(kReportVariable));
        report << (static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec) << ' ' << peak
               << ' ' << resident << '\n';
    }
    // No teardown: only the way to the first frame is measured.
    std::_Exit(0);
}

// Sees every event of the main thread. The first paint of a window queues the report, which
// runs once the paint in progress (the window and all its children) has been flushed.
class FirstFrameFilter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!m_seen && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            m_seen = true;
            QMetaObject::invokeMethod(this, &reportAndExit, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_seen = false;
};

void installFilter() {
    if (std::getenv(kReportVariable) == nullptr) {
        return;
    }
    // Owned by the application object, which outlives every window.
    auto* filter = new FirstFrameFilter;
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

// Runs at load time, before main(): registers the routine for QCoreApplication's constructor.
const bool kRegistered = (qAddPreRoutine(&installFilter), true);

}  // namespace
