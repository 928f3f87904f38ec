// The window's first placement on a real X server (Xvfb, 1024 x 768) under real window
// managers: openbox, and a small one that tells its clients of their frame late
// (support/latewm.cpp). The program is started several times under each; every time its
// window must end centred on the screen by its outer frame, as another X client sees it, and
// where the manager answers the request for an estimate it must not move once shown.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <memory>

#include "tests/support/xobserver.h"

using testing_support::Placement;
using testing_support::XObserver;

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;  // for Xvfb, a manager or the program to show up
constexpr auto kQuiet = 300ms;     // nothing moved for this long: the window is placed
constexpr int kProcessStopMs = 5000;

// openbox with 1-pixel borders and a 20-pixel title bar (the extents 1, 1, 20, 1 with the
// DejaVu Sans face), no handle on a fixed-size window: there the client area belongs at
// (227, 133).
constexpr const char* kOpenboxConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
    "  <theme>\n"
    "    <name>DomainregTest</name>\n"
    "    <titleLayout>LC</titleLayout>\n"
    "    <font place=\"ActiveWindow\"><name>DejaVu Sans</name><size>7</size></font>\n"
    "    <font place=\"InactiveWindow\"><name>DejaVu Sans</name><size>7</size></font>\n"
    "  </theme>\n"
    "  <desktops><number>1</number></desktops>\n"
    "  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>\n"
    "</openbox_config>\n";
constexpr const char* kOpenboxTheme =
    "border.width: 1\n"
    "padding.width: 1\n"
    "padding.height: 3\n"
    "window.client.padding.width: 0\n"
    "window.client.padding.height: 0\n"
    "window.handle.width: 0\n";

// A child process that is stopped when it goes out of scope.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    QProcess& process() { return m_process; }
    void stop() {
        if (m_process.state() == QProcess::NotRunning) {
            return;
        }
        m_process.terminate();
        if (!m_process.waitForFinished(kProcessStopMs)) {
            m_process.kill();
            m_process.waitForFinished(kProcessStopMs);
        }
    }

private:
    QProcess m_process;
};

bool writeFile(const QString& path, const char* text) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(text) == qint64(qstrlen(text));
}

}  // namespace

class PlacementTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void centredByTheFrame_data();
    void centredByTheFrame();
    void captionAndWindowStates();

private:
    QProcessEnvironment environment() const;
    bool startManager(const QString& manager, Child& child);
    bool startProgram(Child& child);

    Child m_xvfb;
    QString m_display;
    QTemporaryDir m_home;  // the managers' configuration and the program's runtime directory
    std::unique_ptr<XObserver> m_observer;
};

void PlacementTest::initTestCase() {
    if (!QFileInfo(QStringLiteral(XVFB_EXECUTABLE)).isExecutable()) {
        QSKIP("Xvfb is not installed");
    }
    QVERIFY(m_home.isValid());
    // Xvfb picks a free display and writes its number to the given descriptor: its output.
    QProcess& xvfb = m_xvfb.process();
    xvfb.start(QStringLiteral(XVFB_EXECUTABLE),
               {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    QVERIFY(xvfb.waitForStarted(kProcessStopMs));
    QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(),
                             int(std::chrono::milliseconds(kStartLimit).count()));
    m_display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
    m_observer = std::make_unique<XObserver>(m_display.toStdString());
    QVERIFY(m_observer->connected());
    QCOMPARE(m_observer->screenWidth(), 1024);
    QCOMPARE(m_observer->screenHeight(), 768);

    QVERIFY(writeFile(m_home.filePath("openbox/rc.xml"), kOpenboxConfig));
    QVERIFY(
        writeFile(m_home.filePath("data/themes/DomainregTest/openbox-3/themerc"), kOpenboxTheme));
}

void PlacementTest::cleanupTestCase() {
    m_observer.reset();
    m_xvfb.stop();
}

QProcessEnvironment PlacementTest::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", m_display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("XDG_RUNTIME_DIR", m_home.path());  // private to this user: 0700
    environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
    environment.insert("HOME", m_home.path());
    return environment;
}

// "openbox", or "latewm N": the late manager answering estimates after N ms (never if N < 0).
bool PlacementTest::startManager(const QString& manager, Child& child) {
    QProcess& process = child.process();
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (manager == QLatin1String("openbox")) {
        process.start(QStringLiteral(OPENBOX_EXECUTABLE),
                      {"--config-file", m_home.filePath("openbox/rc.xml")});
    } else {
        process.start(QStringLiteral(LATE_WM_EXECUTABLE), {manager.section(' ', 1)});
    }
    return process.waitForStarted(kProcessStopMs) && m_observer->waitForManager(kStartLimit);
}

// The program, with the observer watching from before it starts.
bool PlacementTest::startProgram(Child& child) {
    m_observer->watch();
    QProcess& process = child.process();
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(DOMAINREG_PROGRAM), {});
    return process.waitForStarted(kProcessStopMs);
}

void PlacementTest::centredByTheFrame_data() {
    QTest::addColumn<QString>("manager");
    QTest::addColumn<int>("starts");
    QTest::addColumn<bool>("steady");  // must not move once its frame is mapped

    QTest::newRow("openbox") << "openbox" << 8 << true;
    QTest::newRow("late reports, estimate after 50 ms") << "latewm 50" << 4 << true;
    // Without an estimate the frame is known only once the manager has framed the window.
    QTest::newRow("late reports, no estimate") << "latewm -1" << 4 << false;
}

void PlacementTest::centredByTheFrame() {
    QFETCH(QString, manager);
    QFETCH(int, starts);
    QFETCH(bool, steady);

    Child wm;
    QVERIFY2(startManager(manager, wm), qPrintable(manager + " did not start"));
    for (int start = 1; start <= starts; ++start) {
        Child program;
        QVERIFY(startProgram(program));

        const std::optional<Placement> placed =
            m_observer->waitForPlacement(program.process().processId(), kQuiet, kStartLimit);
        const QByteArray run = "start " + QByteArray::number(start);
        QVERIFY2(placed, run + ": the window was not framed and still in time");
        // The frame the manager reports is the one around the window.
        QCOMPARE(placed->clientX - placed->frameX, placed->extentLeft);
        QCOMPARE(placed->clientY - placed->frameY, placed->extentTop);
        QCOMPARE(placed->frameWidth, 570 + placed->extentLeft + placed->extentRight);
        QCOMPARE(placed->frameHeight, 521 + placed->extentTop + placed->extentBottom);
        QVERIFY2(placed->extentTop > 0, run + ": no title bar");
        // Centred by the outer frame.
        QCOMPARE(placed->frameX, std::max(0, (1024 - placed->frameWidth) / 2));
        QCOMPARE(placed->frameY, std::max(0, (768 - placed->frameHeight) / 2));
        if (steady) {
            QVERIFY2(!placed->movedAfterMap, run + ": the window moved after it was shown");
        }
        program.stop();
    }
    wm.stop();
    m_observer->forgetManager();
}

// The frame the window asks for, as another X client reads it, and what openbox makes of it:
// the caption has the Close button only; the window moves, closes and minimises, and comes back
// where it was; it neither maximises nor resizes.
void PlacementTest::captionAndWindowStates() {
    constexpr long kMotifFunctionsAndDecorations = 1 | 2;
    constexpr long kMove = 4, kMinimize = 8, kClose = 32;  // functions
    constexpr long kBorder = 2, kTitle = 8;                // decorations
    constexpr long kNormalState = 1, kIconicState = 3;     // WM_STATE
    constexpr long kMinAndMaxSize = (1 << 4) | (1 << 5);   // WM_NORMAL_HINTS flags
    const auto limit = int(std::chrono::milliseconds(kStartLimit).count());

    Child wm;
    QVERIFY2(startManager("openbox", wm), "openbox did not start");
    Child program;
    QVERIFY(startProgram(program));
    const long pid = program.process().processId();
    const std::optional<Placement> shown = m_observer->waitForPlacement(pid, kQuiet, kStartLimit);
    QVERIFY2(shown, "the window was not framed and still in time");
    const unsigned long client = m_observer->clientWindow(pid);
    QVERIFY(client != 0);

    const std::vector<long> motif = m_observer->property(client, "_MOTIF_WM_HINTS");
    QVERIFY(motif.size() >= 3);
    QCOMPARE(motif[0], kMotifFunctionsAndDecorations);
    QCOMPARE(motif[1], kMove | kMinimize | kClose);
    QCOMPARE(motif[2], kBorder | kTitle);

    const std::vector<long> sizeHints = m_observer->property(client, "WM_NORMAL_HINTS");
    QVERIFY(sizeHints.size() >= 9);
    QCOMPARE(sizeHints[0] & kMinAndMaxSize, kMinAndMaxSize);
    QCOMPARE(QList<long>({sizeHints[5], sizeHints[6], sizeHints[7], sizeHints[8]}),
             QList<long>({570, 521, 570, 521}));

    const auto has = [&](const char* property, const std::string& name) {
        const std::vector<std::string> names = m_observer->atomNames(client, property);
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const char* action :
         {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"}) {
        QVERIFY2(has("_NET_WM_ALLOWED_ACTIONS", action), action);
    }
    for (const char* action : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                               "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
        QVERIFY2(!has("_NET_WM_ALLOWED_ACTIONS", action), action);
    }

    const auto frame = [](const Placement& placed) {
        return QRect(placed.frameX, placed.frameY, placed.frameWidth, placed.frameHeight);
    };
    // Where the window is once the manager has dealt with a request.
    const auto settled = [&] {
        QTest::qWait(int(std::chrono::milliseconds(kQuiet).count()) * 2);
        return m_observer->waitForPlacement(pid, kQuiet, kStartLimit);
    };

    // A pager asks to maximise it: nothing changes.
    constexpr long kAdd = 1, kFromPager = 2;
    m_observer->sendMessage(client, "_NET_WM_STATE",
                            {kAdd, m_observer->atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                             m_observer->atom("_NET_WM_STATE_MAXIMIZED_HORZ"), kFromPager, 0});
    const std::optional<Placement> unmaximised = settled();
    QVERIFY(unmaximised);
    QVERIFY(!has("_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT"));
    QVERIFY(!has("_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ"));
    QCOMPARE(frame(*unmaximised), frame(*shown));

    // Then to make it larger: it keeps its size (openbox moves it as if it had grown).
    constexpr long kWidthAndHeight = (1 << 10) | (1 << 11);
    m_observer->sendMessage(client, "_NET_MOVERESIZE_WINDOW",
                            {kWidthAndHeight | (kFromPager << 12), 0, 0, 800, 700});
    const std::optional<Placement> before = settled();
    QVERIFY(before);
    QCOMPARE(frame(*before).size(), frame(*shown).size());

    // Minimised as a task bar does it (ICCCM iconify), then brought back by activating it.
    m_observer->sendMessage(client, "WM_CHANGE_STATE", {kIconicState, 0, 0, 0, 0});
    QTRY_VERIFY_WITH_TIMEOUT(!m_observer->property(client, "WM_STATE").empty() &&
                                 m_observer->property(client, "WM_STATE")[0] == kIconicState,
                             limit);
    QVERIFY(has("_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"));
    QVERIFY(!m_observer->mapped(client));
    QCOMPARE(program.process().state(), QProcess::Running);

    m_observer->sendMessage(client, "_NET_ACTIVE_WINDOW", {kFromPager, 0, 0, 0, 0});
    QTRY_VERIFY_WITH_TIMEOUT(m_observer->property(client, "WM_STATE")[0] == kNormalState, limit);
    QVERIFY(!has("_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"));
    const std::optional<Placement> back = settled();
    QVERIFY2(back, "the window did not come back");
    QCOMPARE(frame(*back), frame(*before));
    QCOMPARE(QPoint(back->clientX, back->clientY), QPoint(before->clientX, before->clientY));
    QCOMPARE(m_observer->property(client, "_MOTIF_WM_HINTS"), motif);

    program.stop();
    wm.stop();
    m_observer->forgetManager();
}

QTEST_GUILESS_MAIN(PlacementTest)
#include "placement_test.moc"
