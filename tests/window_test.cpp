/*
 * Tests TForm1 as a real, shown window: its frame, layout and texts, its keyboard and mouse
 * behaviour, and the domain checks started by its button. Qt Test runs init and cleanup around
 * each test function and each of its data rows, so a test starts with a new server and a new form,
 * and nothing carries over. A function ending in _data fills the table that the function of the
 * same name fetches row by row. The form's ways of opening a page and moving the window are
 * replaced by recorders, and its requests end at a scripted server. main prepares Qt and libcurl
 * once, before the first form is built.
 */
#include <curl/curl.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "core/gbk.h"
#include "core/settings.h"
#include "tests/support/rawserver.h"
#ifdef Q_OS_WIN
#include "tests/support/taskbar.h"
#else
#include "tests/support/tinyproxy.h"  // a real proxy: Debian's tinyproxy
#endif
#include "ui/domainregUnit.h"
#include "ui/gbktext.h"
#include "ui/linklabel.h"
#include "ui/look.h"
#include "ui/radiogroup.h"

using testing_support::okReply;
using testing_support::RawServer;
using testing_support::Script;
using testing_support::Step;
#ifndef Q_OS_WIN
using testing_support::TinyProxy;
#endif

namespace {

// The phrase as GBK bytes, held in a std::string so that it can be joined into raw replies.
const std::string kMarker(domainreg::gbk::kNotRegisteredMarker);

// The request line's query, from "domain=" to " HTTP/1.1".
QByteArray requestQuery(const std::string& request) {
    const auto begin = request.find("domain=");
    const auto end = request.find(" HTTP/1.1\r\n");
    // Without both ends the result is empty and the caller's comparison fails. The last condition
    // keeps the unsigned difference end - begin from wrapping round. "GET /x?domain=abc&cn=yes
    // HTTP/1.1" gives "domain=abc&cn=yes", with GBK bytes left as they were sent.
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return {};
    }
    return QByteArray::fromStdString(request.substr(begin, end - begin));
}

// "" for the bare window, a designer name, or "radio" for the selected radio item.
using Names = QStringList;

#ifdef Q_OS_WIN
constexpr int kNativeWait = 10000;  // ms for the window system to act on a posted command

// The window commands a window menu offers, in menu order and in hex as the SC_ constants are
// written. Wine adds an item of its own (About Wine), which is no window command.
QString windowCommands(HWND window) {
    static constexpr UINT kWindowCommands[] = {SC_RESTORE,  SC_MOVE,     SC_SIZE,
                                               SC_MINIMIZE, SC_MAXIMIZE, SC_CLOSE};
    QStringList commands;
    // FALSE asks for the menu the window uses now; TRUE would reset it to the standard one and
    // hide any change made by the program.
    HMENU menu = GetSystemMenu(window, FALSE);
    for (int i = 0; menu != nullptr && i < GetMenuItemCount(menu); ++i) {
        const UINT command = GetMenuItemID(menu, i);
        // Separators report the identifier 0 and submenus -1, so this filter drops them together
        // with foreign items. A window without a menu gives an empty string.
        if (std::ranges::find(kWindowCommands, command) != std::end(kWindowCommands)) {
            commands << QString::number(command, 16);
        }
    }
    return commands.join(QLatin1Char(' '));
}

// Writes the expected commands in the same form as windowCommands, so that the two strings can be
// compared: SC_MOVE and SC_CLOSE become "f010 f060".
QString commandNames(std::initializer_list<UINT> commands) {
    QStringList names;
    for (const UINT command : commands) {
        names << QString::number(command, 16);
    }
    return names.join(QLatin1Char(' '));
}

// Limited to this process, so other programs on the desktop do not disturb the counts.
std::vector<HWND> taskbarWindows() {
    return testing_support::taskbarWindows(GetCurrentProcessId());
}

QString windowText(HWND window) {
    return QString::fromStdWString(testing_support::windowText(window));
}

// Which of the two windows is where, for the message of a failed check.
QByteArray activation(HWND window, HWND entry) {
    // Names the two known windows and prints the handle of a stranger in hex, 0 standing for no
    // window at all.
    const auto name = [&](HWND handle) -> QByteArray {
        return handle == window  ? "the window"
               : handle == entry ? "the entry"
                                 : QByteArray::number(reinterpret_cast<quintptr>(handle), 16);
    };
    return "foreground " + name(GetForegroundWindow()) + ", active " + name(GetActiveWindow()) +
           ", window " + (IsWindowVisible(window) ? "shown" : "hidden") + ", entry " +
           (IsIconic(entry) ? "minimised" : "restored");
}

// The tests of the native frame read Win32 handles, which only the windows platform has.
bool nativePlatform() {
    return QGuiApplication::platformName() == QLatin1String("windows");
}
#endif

}  // namespace

// Qt Test finds its test functions among the private slots and runs them in the order declared
// here. init, cleanup and names ending in _data have a special meaning to it. The helpers further
// down are in a plain private section and so are not run as tests.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void frame();
    void nativeFrame();
    void controlPlaces_data();
    void controlPlaces();
    void controlTexts_data();
    void controlTexts();
    void colours();
    void radioItems_data();
    void radioItems();
    void welcomeText_data();
    void welcomeText();
    void centredPosition_data();
    void centredPosition();
#ifdef Q_OS_WIN
    void taskbarEntry();
    void taskbarEntryHandsOverTheKeyboard_data();
    void taskbarEntryHandsOverTheKeyboard();
    void taskbarEntryClosesTheWindow_data();
    void taskbarEntryClosesTheWindow();
#endif

    void initialFocus();
    void tabCycle_data();
    void tabCycle();
    void arrowKeysMoveTheSelection();
    void clicksInTheBlankOfCellsSelect();
    void enterDoesNotPress_data();
    void enterDoesNotPress();

    void blankLabelChangesNothing_data();
    void blankLabelChangesNothing();
    void pressShowsOneResultLine_data();
    void pressShowsOneResultLine();
    void twoPressesLeaveOnlyTheSecondLine();
    void unencodableLabelIsNotSent_data();
    void unencodableLabelIsNotSent();
    void proxyBoxesAreReadAtEachPress();
#ifndef Q_OS_WIN
    void proxyBoxesApplyBeforeTheLabelIsRead();
#endif
    void clicksDuringACheckAreDropped();
    void hostileProxyBoxesNeverConnect_data();
    void hostileProxyBoxesNeverConnect();
    void faultyReplyLeavesTheWindowUsable_data();
    void faultyReplyLeavesTheWindowUsable();

    void linksOpenTheirPage_data();
    void linksOpenTheirPage();
    void doubleClickOnALinkOpensOnce_data();
    void doubleClickOnALinkOpensOnce();
    void mousePresses_data();
    void mousePresses();
    void errorBoxTexts_data();
    void errorBoxTexts();
    void gbkConversion_data();
    void gbkConversion();
    void escapingExceptionShowsTheErrorBox();

private:
    QWidget* control(const QString& name) const;
    void press();  // a real click on the query button
    // A left button at `at` of `widget`, through the window as the window system delivers it.
    void clickThroughWindow(QWidget* widget, QPoint at) {
        // The event goes to the window and not straight to the widget, so Qt itself works out
        // which widget lies under the point. That is what a test needs when the hit area is in
        // question.
        QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, widget->mapTo(form.get(), at));
    }
    // Lines count from 0. A line that does not exist also reads as an empty string, so a test for
    // an empty line has to check the number of lines as well.
    QString memoLine(int line) const {
        return form->Memo1->document()->findBlockByNumber(line).text();
    }

    std::unique_ptr<RawServer> server;
    std::unique_ptr<TForm1> form;
    // The pages the form asked to open, in order, in place of a browser.
    QList<QUrl> opened;
    // How often the form asked for the window to be moved.
    int moves = 0;
};

// The server comes first because its address goes into the form's options, together with a limit
// of 3000 ms. Should the last check fail, Qt Test skips the test function that was to follow.
void WindowTest::init() {
    server = std::make_unique<RawServer>();
    form = std::make_unique<TForm1>(
        domainreg::HttpClientOptions{std::chrono::milliseconds(3000), server->address()});
    opened.clear();
    moves = 0;
    // Both recorders are installed before the window is shown, so no event can reach the form's
    // own opener or mover.
    form->setUrlOpener([this](const QUrl& url) { opened << url; });
    form->setMover([this](QWindow&) { ++moves; });
    form->show();
    // Focus and key tests need an active window: QApplication::focusWidget() is null while no
    // window of the program is active.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
}

// The form goes first, since its client may still hold a connection to the server. This also runs
// after a failed test, so the next one starts from nothing.
void WindowTest::cleanup() {
    form.reset();
    server.reset();
}

// An empty name stands for the form itself. "radio" is resolved at the time of the call and so
// follows the selection, and any other name is looked up as an object name. An unknown name gives
// null.
QWidget* WindowTest::control(const QString& name) const {
    if (name.isEmpty()) {
        return form.get();
    }
    if (name == QLatin1String("radio")) {
        return form->RadioGroup1->item(form->RadioGroup1->itemIndex());
    }
    return form->findChild<QWidget*>(name);
}

// The check runs inside the click, so when this returns the result line is already in Memo1 and
// the server has its request. Replies must therefore be queued before the press.
void WindowTest::press() {
    QTest::mouseClick(form->Button2, Qt::LeftButton);
}

// ---- Window ----

void WindowTest::frame() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Quorvel域名注册查询软件v2.1"));
    QCOMPARE(form->windowHandle()->title(), form->windowTitle());
    QCOMPARE(form->size(), QSize(570, 521));
    // Equal limits are what keeps the user from resizing the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(form->windowIcon().isNull());

    const Qt::WindowFlags flags = form->windowHandle()->flags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    // Centred on the whole primary screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The frame geometry includes caption and borders, so it is the outer window that is centred
    // and not the 570 x 521 client area.
    const QRect outer = form->frameGeometry();
    QCOMPARE(outer.left() - screen.left(), (screen.width() - outer.width()) / 2);
    QCOMPARE(outer.top() - screen.top(), (screen.height() - outer.height()) / 2);

    QCOMPARE(form->font().pixelSize(), 12);
    // The first check reads the size asked for, this one the size of the font that Qt really
    // found. The pixel places below depend on the second.
    QCOMPARE(QFontInfo(form->font()).pixelSize(), 12);
}

// The frame as Windows draws it: a popup with caption, system menu and the modal-dialog
// border, nothing to resize, minimise or maximise it with, and a window menu of Move and Close.
void WindowTest::nativeFrame() {
#ifdef Q_OS_WIN
    if (QGuiApplication::platformName() != QLatin1String("windows")) {
        QSKIP("the native frame needs the windows platform");
    }
    const auto window = reinterpret_cast<HWND>(form->winId());
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    // WS_CAPTION is made of two bits, one of them shared with plain borders. Comparing the masked
    // value asks for both, where a test for non-zero would accept either.
    QCOMPARE(style & WS_CAPTION, DWORD{WS_CAPTION});
    QVERIFY(style & WS_POPUP);
    QVERIFY(style & WS_SYSMENU);
    // None of the three bits may be set, so the masked value must be exactly 0.
    QCOMPARE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), DWORD{0});
    QVERIFY(exStyle & WS_EX_DLGMODALFRAME);
    // Nothing that would give it a task-bar button of its own besides the application's.
    QCOMPARE(exStyle & (WS_EX_TOOLWINDOW | WS_EX_APPWINDOW), DWORD{0});
    QCOMPARE(windowCommands(window), commandNames({SC_MOVE, SC_CLOSE}));

    // Win32 counts device pixels here. The result equals the Qt size only while one Qt pixel is
    // one device pixel.
    RECT client{};
    GetClientRect(window, &client);
    QCOMPARE(QSize(client.right - client.left, client.bottom - client.top), QSize(570, 521));
#else
    QSKIP("Windows only");
#endif
}

// Places are relative to the parent named in the second column, an empty name being the form.
// Label8 at (8, 32) inside GroupBox1 at (304, 112) thus lies at (312, 144) in the window.
void WindowTest::controlPlaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");

    QTest::newRow("Label2") << "Label2"
                            << "" << QRect(15, 26, 60, 12);
    QTest::newRow("Edit3") << "Edit3"
                           << "" << QRect(16, 48, 241, 20);
    QTest::newRow("Label4") << "Label4"
                            << "" << QRect(14, 90, 54, 12);
    QTest::newRow("RadioGroup1") << "RadioGroup1"
                                 << "" << QRect(8, 104, 265, 161);
    QTest::newRow("Button2") << "Button2"
                             << "" << QRect(306, 26, 191, 71);
    QTest::newRow("GroupBox1") << "GroupBox1"
                               << "" << QRect(304, 112, 185, 81);
    QTest::newRow("Label8") << "Label8"
                            << "GroupBox1" << QRect(8, 32, 48, 12);
    QTest::newRow("Label9") << "Label9"
                            << "GroupBox1" << QRect(16, 48, 36, 12);
    QTest::newRow("Edit1") << "Edit1"
                           << "GroupBox1" << QRect(64, 24, 111, 20);
    QTest::newRow("Edit2") << "Edit2"
                           << "GroupBox1" << QRect(64, 48, 111, 20);
    // The link labels take the size of their text: 7 Latin letters of 6 and CJK of 12 pixels.
    QTest::newRow("Label5") << "Label5"
                            << "" << QRect(320, 216, 42 + 5 * 12, 12);
    QTest::newRow("Label7") << "Label7"
                            << "" << QRect(320, 240, 42 + 3 * 12, 12);
    // The memo starts at 280 and is 241 high, which ends exactly at the form's height of 521, and
    // it takes the full width of 570.
    QTest::newRow("Memo1 fills the bottom") << "Memo1"
                                            << "" << QRect(0, 280, 570, 241);
}

void WindowTest::controlPlaces() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QWidget* widget = control(name);
    QVERIFY(widget);
    // Comparing parents matters because geometry() is relative to the parent: the same numbers in
    // another parent would be another place on the screen.
    QCOMPARE(widget->parentWidget(), control(parent));
#ifdef Q_OS_WIN
    // A label's size is its text's in the window font; the sizes above are SimSun's. Without
    // SimSun (under wine) another face stands in, with metrics of its own.
    const QString family = QFontInfo(form->font()).family();
    if (qobject_cast<QLabel*>(widget) && !family.contains(QLatin1String("SimSun"))) {
        QCOMPARE(widget->pos(), place.topLeft());
        // With a substitute font only the top left corner is fixed. The size is then compared with
        // the label's own hint, which still proves that the label takes the size of its text.
        QCOMPARE(widget->size(), widget->sizeHint());
        QVERIFY(widget->isVisible());
        return;
    }
#endif
    QCOMPARE(widget->geometry(), place);
    QVERIFY(widget->isVisible());
}

void WindowTest::controlTexts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");

    QTest::newRow("Label2") << "Label2"
                            << "查询域名：";
    // The other labels that end in a colon use the full-width one; the difference is easy to lose
    // when the text is retyped.
    QTest::newRow("Label4 has an ASCII colon") << "Label4"
                                               << "域名后缀:";
    QTest::newRow("Label8") << "Label8"
                            << "服务器：";
    QTest::newRow("Label9") << "Label9"
                            << "端口：";
    QTest::newRow("Label5") << "Label5"
                            << "Quorvel软件工作室";
    QTest::newRow("Label7") << "Label7"
                            << "Quorvel软件园";
    QTest::newRow("Button2") << "Button2"
                             << "查询";
    QTest::newRow("GroupBox1") << "GroupBox1"
                               << "http代理设置";
    QTest::newRow("RadioGroup1 has no caption") << "RadioGroup1"
                                                << "";
    QTest::newRow("Edit3") << "Edit3"
                           << "vorlida";
    QTest::newRow("Edit1") << "Edit1"
                           << "";
    QTest::newRow("Edit2") << "Edit2"
                           << "";
}

void WindowTest::controlTexts() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QWidget* widget = control(name);
    QVERIFY(widget);
    // The first cast that fits decides which property is read. The link labels pass as QLabel and
    // the radio group as QGroupBox, whose title is its caption. A control of another kind fails
    // the test instead of passing unread.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        QCOMPARE(label->text(), text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QCOMPARE(edit->text(), text);
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QCOMPARE(button->text(), text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        QCOMPARE(group->title(), text);
    } else {
        QFAIL("no text to compare");
    }
}

void WindowTest::colours() {
    // The background is compared with the palette's button colour and not with a fixed value, so
    // it may differ from system to system.
    QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
    QCOMPARE(form->Memo1->palette().color(QPalette::Base), QColor(166, 202, 240));
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    for (LinkLabel* link : {form->Label5, form->Label7}) {
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        // The underline is drawn inside the label, under the whole text.
        const QImage image = link->grab().toImage();
        // Counts the blue pixels of the lowest row. The count must reach the full width, so an
        // underline that is too short, broken or drawn below the label's edge fails.
        int underlined = 0;
        for (int x = 0; x < image.width(); ++x) {
            underlined += image.pixelColor(x, image.height() - 1) == QColor(Qt::blue) ? 1 : 0;
        }
        QCOMPARE(underlined, link->width());
    }
    // The plain labels must keep the form's text colour and stay out of the focus chain.
    for (QLabel* plain : {form->Label2, form->Label4, form->Label8, form->Label9}) {
        QCOMPARE(plain->palette().color(QPalette::WindowText),
                 form->palette().color(QPalette::WindowText));
        QCOMPARE(plain->focusPolicy(), Qt::NoFocus);
    }
}

// The 13 items fill the columns downwards, seven in the first and six in the second. Item i sits
// at x = 8 + 127 * (i / 7) and y = 15 + 20 * (i % 7): item 12 is in column 1, row 5, hence (135,
// 115).
void WindowTest::radioItems_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QPoint>("place");

    QTest::newRow("first of column 1") << 0 << ".com" << QPoint(8, 15);
    QTest::newRow("fourth") << 3 << ".com.cn" << QPoint(8, 75);
    QTest::newRow("last of column 1") << 6 << ".gov.cn" << QPoint(8, 135);
    QTest::newRow("first of column 2") << 7 << ".info" << QPoint(135, 15);
    QTest::newRow("last") << 12 << ".name" << QPoint(135, 115);
}

void WindowTest::radioItems() {
    QFETCH(int, index);
    QFETCH(QString, caption);
    QFETCH(QPoint, place);
    QCOMPARE(form->RadioGroup1->count(), 13);
    // A new form starts with .com selected. Other tests rely on this when they expect com=yes
    // without having chosen a suffix.
    QCOMPARE(form->RadioGroup1->itemIndex(), 0);
    QRadioButton* item = form->RadioGroup1->item(index);
    QCOMPARE(item->text(), caption);
    QCOMPARE(item->geometry(), QRect(place, QSize(127, 20)));
}

// The row names count lines from 1 and the first column counts them from 0, as memoLine does.
void WindowTest::welcomeText_data() {
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("text");

    QTest::newRow("1") << 0 << "欢迎使用Quorvel域名注册查询软件!";
    QTest::newRow("2") << 1 << "输入要查询的域名，如vorlida,选择查询的域名后缀，如.com,";
    QTest::newRow("3 quotes") << 2 << "点击\"查询\"按纽，即可查询该域名是否已经注册。";
    QTest::newRow("4") << 3 << "查询时本机应该已经连上互联网。";
    QTest::newRow("5 empty") << 4 << "";
    QTest::newRow("6") << 5
                       << "Quorvel域名注册查询软件是用来查询某一域名是否注册或过期失效的软件。";
    QTest::newRow("7") << 6
                       << "它支持多种类型的域名后缀，如com,net,org,com.cn,net.cn,org.cn,gov.cn,";
    QTest::newRow("8") << 7
                       << "info,biz,tv,cc,cn,name,支持英文域名查询和中文域名查询，过期域名查询。";
    QTest::newRow("9") << 8 << "本软件特别适合注册新域名或者注册刚失效的域名的用户。";
    QTest::newRow("10 home page") << 9
                                  << "作者主页(Quorvel软件工作室)：" +
                                         domainreg::gbktext::fromUtf8(domainreg::kStudioHomePage);
}

void WindowTest::welcomeText() {
    QFETCH(int, line);
    QFETCH(QString, text);
    // Ten blocks for ten lines means that the text has no line end after the last one, which would
    // open an eleventh. It also makes the empty fifth line a real line, since memoLine gives an
    // empty string for a missing one too.
    QCOMPARE(form->Memo1->document()->blockCount(), 10);
    QCOMPARE(memoLine(line), text);
}

void WindowTest::centredPosition_data() {
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPoint>("place");

    // The free space is split in halves: (1024 - 576) / 2 = 224 and (768 - 550) / 2 = 109.
    QTest::newRow("larger screen") << QRect(0, 0, 1024, 768) << QSize(576, 550) << QPoint(224, 109);
    // Halving the negative remainder would put the caption off the screen; the place stops at 0
    // instead.
    QTest::newRow("screen smaller than the window")
        << QRect(0, 0, 500, 400) << QSize(576, 550) << QPoint(0, 0);
    // Each axis is treated on its own: x stops at 0 while y is still centred, (800 - 550) / 2 =
    // 125.
    QTest::newRow("narrower only") << QRect(0, 0, 500, 800) << QSize(576, 550) << QPoint(0, 125);
    // The screen's origin is added to the centred offset: -1024 + 224 = -800 and 100 + 109 = 209.
    // Negative coordinates are normal for a screen to the left of the primary one.
    QTest::newRow("screen away from the origin")
        << QRect(-1024, 100, 1024, 768) << QSize(576, 550) << QPoint(-800, 209);
}

void WindowTest::centredPosition() {
    QFETCH(QRect, screen);
    QFETCH(QSize, frame);
    QFETCH(QPoint, place);
    QCOMPARE(domainreg::centredPosition(screen, frame), place);
}

#ifdef Q_OS_WIN

// ---- The application's task-bar entry ----

// One window of the program has a task-bar button: the application's entry, with the
// application title and an icon, which can be minimised and owns the main window. There is
// nothing of it to see or to click.
void WindowTest::taskbarEntry() {
    if (!nativePlatform()) {
        QSKIP("the task-bar entry needs the windows platform");
    }
    const auto window = reinterpret_cast<HWND>(form->winId());
    // The owner link makes the main window follow the entry: Windows hides owned windows when
    // their owner is minimised, and gives an owned window no task-bar button by default.
    const HWND entry = GetWindow(window, GW_OWNER);
    QVERIFY(entry != nullptr);
    const std::vector<HWND> buttons = taskbarWindows();
    QCOMPARE(buttons.size(), std::size_t{1});
    QCOMPARE(buttons.front(), entry);

    QCOMPARE(windowText(entry), domainreg::applicationTitle());
    QVERIFY(GetClassLongPtrW(entry, GCLP_HICON) != 0);
    // Compared as a whole mask, so each of these styles has to be present; other styles are left
    // open.
    constexpr DWORD kEntryStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    QCOMPARE(static_cast<DWORD>(GetWindowLongPtrW(entry, GWL_STYLE)) & kEntryStyle, kEntryStyle);
    QCOMPARE(windowCommands(entry), commandNames({SC_RESTORE, SC_MINIMIZE, SC_CLOSE}));
    RECT place{};
    GetWindowRect(entry, &place);
    // A rectangle without width or without height covers no pixel, and one of the two is enough.
    QVERIFY(place.right <= place.left || place.bottom <= place.top);
}

void WindowTest::taskbarEntryHandsOverTheKeyboard_data() {
    QTest::addColumn<bool>("minimise");
    QTest::newRow("entry activated") << false;
    QTest::newRow("entry minimised and restored") << true;
}

// Activating the entry (its task-bar button, Alt+Tab) or restoring it brings the main window
// to the front with the focus where it was; minimising it hides the window. The window then
// works as before.
void WindowTest::taskbarEntryHandsOverTheKeyboard() {
    if (!nativePlatform()) {
        QSKIP("the task-bar entry needs the windows platform");
    }
    QFETCH(bool, minimise);
    const auto window = reinterpret_cast<HWND>(form->winId());
    const HWND entry = GetWindow(window, GW_OWNER);
    QVERIFY(entry != nullptr);
    // Edit3 is not the control that has the focus at the start, so finding it focused later proves
    // that the focus was restored and not merely set afresh.
    form->Edit3->setFocus();
    QCOMPARE(QApplication::focusWidget(), form->Edit3);

    if (minimise) {
        // Posting only queues the command. The waiting checks below run the event loop until the
        // window system has acted on it.
        PostMessageW(entry, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!IsWindowVisible(window) && IsIconic(entry), kNativeWait);
        // The focus must be seen to go before the window is restored; otherwise the check for its
        // return could pass on the old state.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() == nullptr, kNativeWait);
        PostMessageW(entry, WM_SYSCOMMAND, SC_RESTORE, 0);
    } else {
        QVERIFY(SetForegroundWindow(entry));
        QCOMPARE(GetForegroundWindow(), entry);
    }
    // Activation passes from the entry to the window in separate messages, so it is waited for.
    // The message text names the windows that hold it if the wait runs out.
    QTRY_VERIFY2_WITH_TIMEOUT(GetForegroundWindow() == window,
                              activation(window, entry).constData(), kNativeWait);
    QVERIFY(IsWindowVisible(window));
    QVERIFY(!IsIconic(entry));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form->Edit3, kNativeWait);
    QCOMPARE(taskbarWindows().size(), std::size_t{1});

    // A full check at the end shows that the window takes mouse input and works after the change
    // of activation.
    server->enqueue(okReply("taken"));
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com已注册。\n"));
}

void WindowTest::taskbarEntryClosesTheWindow_data() {
    QTest::addColumn<bool>("minimised");
    QTest::newRow("window shown") << false;
    QTest::newRow("window minimised") << true;
}

// The entry's Close closes the main window as the window's own Close does (the smoke run sees
// the program end), and the entry goes with it.
void WindowTest::taskbarEntryClosesTheWindow() {
    if (!nativePlatform()) {
        QSKIP("the task-bar entry needs the windows platform");
    }
    QFETCH(bool, minimised);
    const auto window = reinterpret_cast<HWND>(form->winId());
    const HWND entry = GetWindow(window, GW_OWNER);
    QVERIFY(entry != nullptr);
    if (minimised) {
        PostMessageW(entry, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        // Waiting here makes sure that the close command meets a window that is already hidden,
        // which is the case this row is for.
        QTRY_VERIFY_WITH_TIMEOUT(!IsWindowVisible(window), kNativeWait);
    }
    PostMessageW(entry, WM_SYSCOMMAND, SC_CLOSE, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kNativeWait);
    QVERIFY(!IsWindowVisible(window));
    // The entry may go later than the window it owns, so its button is waited for as well.
    QTRY_VERIFY_WITH_TIMEOUT(taskbarWindows().empty(), kNativeWait);
}

#endif

// ---- Keyboard ----

void WindowTest::initialFocus() {
    QCOMPARE(QApplication::focusWidget(), form->Memo1);
    // The caret at the start keeps the beginning of the welcome text in view.
    QCOMPARE(form->Memo1->textCursor().position(), 0);
}

void WindowTest::tabCycle_data() {
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<Names>("visits");  // from Memo1 on

    // Both lists end with Memo1, where the walk began, so they cover one full round. The radio
    // group counts as a single stop, whichever item is selected.
    const Names forward{"Button2", "Edit1", "Edit2", "Edit3", "radio", "Memo1"};
    Names backward{"radio", "Edit3", "Edit2", "Edit1", "Button2", "Memo1"};
    QTest::newRow("Tab, .com selected") << 0 << false << forward;
    QTest::newRow("Shift+Tab, .com selected") << 0 << true << backward;
    QTest::newRow("Tab reaches .tv when it is selected") << 9 << false << forward;
    QTest::newRow("Shift+Tab reaches .gov.cn when it is selected") << 6 << true << backward;
}

void WindowTest::tabCycle() {
    QFETCH(int, selected);
    QFETCH(bool, backwards);
    QFETCH(Names, visits);
    form->RadioGroup1->setItemIndex(selected);
    QCOMPARE(QApplication::focusWidget(), form->Memo1);
    for (const QString& name : visits) {
        // The key goes to the widget that has the focus at that moment, so each step starts where
        // the last one ended. Shift+Tab reaches widgets as Key_Backtab with the Shift modifier.
        QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QCOMPARE(QApplication::focusWidget(), control(name));
    }
    // Walking over the radio group must not change the selection.
    QCOMPARE(form->RadioGroup1->itemIndex(), selected);
}

void WindowTest::arrowKeysMoveTheSelection() {
    form->RadioGroup1->item(0)->setFocus();
    // One key press does two things: it selects the next item and moves the focus to it.
    QTest::keyClick(form->RadioGroup1->item(0), Qt::Key_Down);
    QCOMPARE(form->RadioGroup1->itemIndex(), 1);
    QCOMPARE(QApplication::focusWidget(), form->RadioGroup1->item(1));
    // The item left behind is no tab stop any more.
    form->Edit3->setFocus();
    QTest::keyClick(form->Edit3, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->RadioGroup1->item(1));
}

// Each item is its whole 127 x 20 cell: a click right of its caption selects it as a click on
// the caption would, and the arrow keys then carry the selection on from there.
void WindowTest::clicksInTheBlankOfCellsSelect() {
    struct Step {
        int cell;              // pressed right of its caption
        bool releasedOutside;  // and released on the window's background instead
        Qt::Key key;           // then pressed
        int selected;          // after the click
        int moved;             // after the key
    };
    // The selection carries over from row to row. Right and Left change the column within the same
    // line, so 4 goes to 11 and 12 goes to 5, a distance of seven. In the row for cell 10 the
    // release lands outside, so 5 from the row before stays selected, but Down starts from the
    // focused item 10 and selects 11.
    const Step steps[] = {
        {2, false, Qt::Key_Down, 2, 3},   {9, false, Qt::Key_Up, 9, 8},
        {4, false, Qt::Key_Right, 4, 11}, {12, false, Qt::Key_Left, 12, 5},
        {10, true, Qt::Key_Down, 5, 11},  {0, false, Qt::Key_Down, 0, 1},
    };
    RadioGroup* group = form->RadioGroup1;
    QWindow* window = form->windowHandle();
    for (const Step& step : steps) {
        const QByteArray where = "cell " + QByteArray::number(step.cell);
        QRadioButton* item = group->item(step.cell);
        // Four pixels from the right edge at half height, which in a cell of 127 x 20 is (123,
        // 10).
        const QPoint blank(item->width() - 4, item->height() / 2);
        // Makes sure that the point really is blank, allowing 20 pixels for the round mark in
        // front of the caption. A wider font would otherwise turn this into an ordinary click on
        // the text.
        QVERIFY2(blank.x() > 20 + item->fontMetrics().horizontalAdvance(item->text()), where);
        if (step.releasedOutside) {
            // Nothing is selected, but the press leaves the focus on the item.
            QTest::mousePress(window, Qt::LeftButton, {}, item->mapTo(form.get(), blank));
            // (290, 10) lies in the gap between Edit3, which ends at 257, and Button2, which
            // starts at 306, and above the controls below them.
            QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(290, 10));
        } else {
            clickThroughWindow(item, blank);
        }
        QVERIFY2(group->itemIndex() == step.selected, where);
        QCOMPARE(QApplication::focusWidget(), item);
        QTest::keyClick(item, step.key);
        QVERIFY2(group->itemIndex() == step.moved, where);
        QCOMPARE(QApplication::focusWidget(), group->item(step.moved));
        // Looks at each item, so that a second one left checked by the mix of click and key would
        // be found.
        for (int k = 0; k < group->count(); ++k) {
            QCOMPARE(group->item(k)->isChecked(), k == step.moved);
        }
    }
    // Tab from Edit3 still reaches the selected item only.
    form->Edit3->setFocus();
    QTest::keyClick(form->Edit3, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), group->item(1));
}

void WindowTest::enterDoesNotPress_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("key");
    // Qt has two codes, Key_Return for the main keyboard and Key_Enter for the number pad, and a
    // default button would react to both.
    QTest::newRow("Return in Edit3") << "Edit3" << int(Qt::Key_Return);
    QTest::newRow("Enter in Edit3") << "Edit3" << int(Qt::Key_Enter);
    QTest::newRow("Return in Edit1") << "Edit1" << int(Qt::Key_Return);
    QTest::newRow("Return in Edit2") << "Edit2" << int(Qt::Key_Return);
}

void WindowTest::enterDoesNotPress() {
    QFETCH(QString, edit);
    QFETCH(int, key);
    const QString welcome = form->Memo1->toPlainText();
    // Three witnesses are used: no click signal, an unchanged memo and no request at the server. A
    // press that ended early would still show in the first.
    QSignalSpy clicks(form->Button2, &QPushButton::clicked);
    QWidget* box = control(edit);
    box->setFocus();
    QTest::keyClick(box, Qt::Key(key));
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(form->Memo1->toPlainText(), welcome);
    QVERIFY(server->requests().empty());
}

// ---- Presses ----

void WindowTest::blankLabelChangesNothing_data() {
    QTest::addColumn<QString>("label");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks") << "   ";
    QTest::newRow("tab and blank") << "\t ";
}

void WindowTest::blankLabelChangesNothing() {
    QFETCH(QString, label);
    form->Edit3->setText(label);
    // The boxes are filled so that reading them would leave a trace. The client's proxy must still
    // be unset afterwards, since a blank label ends the press before the boxes are applied.
    form->Edit1->setText("127.0.0.1");
    form->Edit2->setText("3128");
    const QString welcome = form->Memo1->toPlainText();
    press();
    QCOMPARE(form->Memo1->toPlainText(), welcome);
    QVERIFY(form->Button2->isEnabled());
    // The focus stays where the click put it. After a check that really ran, no widget has it.
    QCOMPARE(QApplication::focusWidget(), form->Button2);
    QVERIFY(form->HTTP1.proxy().host.empty());
    QCOMPARE(form->HTTP1.proxy().port, 0);
    QVERIFY(server->requests().empty());
}

// suffix is an index into the radio items: 3 is .com.cn, 8 is .biz and 11 is .cn. The query uses
// the suffix without its dots, as in comcn=yes, while the result line shows it with them.
void WindowTest::pressShowsOneResultLine_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("suffix");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("line");

    // The marker is followed by more text, as it need not be the whole body to count.
    const QByteArray free = QByteArray::fromStdString(okReply(kMarker + "vorlida.com"));
    const QByteArray taken = QByteArray::fromStdString(okReply("<html>taken</html>"));
    QTest::newRow("not registered")
        << "vorlida" << 0 << free << QByteArray("domain=vorlida&big5=n&com=yes")
        << "vorlida.com未被注册。";
    QTest::newRow("registered, second column")
        << "abc" << 8 << taken << QByteArray("domain=abc&big5=n&biz=yes") << "abc.biz已注册。";
    QTest::newRow("padded label is trimmed")
        << "  abc  " << 3 << taken << QByteArray("domain=abc&big5=n&comcn=yes")
        << "abc.com.cn已注册。";
    QTest::newRow("tab padding is trimmed")
        << "\tabc\t" << 0 << free << QByteArray("domain=abc&big5=n&com=yes") << "abc.com未被注册。";
    // The label becomes the GBK bytes D6 D0 CE C4 in the query and is shown again as the same two
    // characters in the result line.
    QTest::newRow("Chinese label round-trips")
        << "中文" << 11 << free << QByteArray("domain=\xD6\xD0\xCE\xC4&big5=n&cn=yes")
        << "中文.cn未被注册。";
    // The ideographic space is a character of the label and goes out as A1 A1; only ordinary
    // blanks and tabs are trimmed. The expected bytes are written as two literals because a, b and
    // c are hex digits and would otherwise be taken into the \xA1 escape.
    QTest::newRow("ideographic space is not trimmed") << "\u3000abc" << 0 << taken
                                                      << QByteArray(
                                                             "domain=\xA1\xA1"
                                                             "abc&big5=n&com=yes")
                                                      << "\u3000abc.com已注册。";
    QTest::newRow("service error")
        << "abc" << 0
        << QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        << QByteArray("domain=abc&big5=n&com=yes") << "abc.com:查询出错!";
}

void WindowTest::pressShowsOneResultLine() {
    QFETCH(QString, label);
    QFETCH(int, suffix);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, query);
    QFETCH(QString, line);
    server->enqueue(reply.toStdString());
    form->Edit3->setText(label);
    form->RadioGroup1->setItemIndex(suffix);
    press();

    // The whole text is compared: the result line replaces the welcome text and ends with a line
    // end.
    QCOMPARE(form->Memo1->toPlainText(), line + "\n");
    const auto requests = server->requests();
    QCOMPARE(requests.size(), std::size_t{1});
    QCOMPARE(requestQuery(requests.front().bytes), query);

    QVERIFY(form->Memo1->textCursor().atEnd());
    QVERIFY(form->Button2->isEnabled());
    // After a check no widget has the focus, although the button is enabled again. The Tab key is
    // therefore sent to the form, and the focus has to start over at Memo1.
    QCOMPARE(QApplication::focusWidget(), nullptr);
    QTest::keyClick(form.get(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->Memo1);
}

// The two replies differ, so the second text also proves that the second press was judged by its
// own reply.
void WindowTest::twoPressesLeaveOnlyTheSecondLine() {
    server->enqueue(okReply(kMarker));
    server->enqueue(okReply("taken"));
    form->Edit3->setText("first");
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("first.com未被注册。\n"));
    form->Edit3->setText("second");
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("second.com已注册。\n"));
    QCOMPARE(server->requests().size(), std::size_t{2});
}

void WindowTest::unencodableLabelIsNotSent_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("line");
    QTest::newRow("Hangul") << "가abc"
                            << "가abc.com:查询出错!";
    // This character takes two QChars, a surrogate pair, and has to come back whole in the result
    // line. The blanks around the label are trimmed here as well, although it is never sent.
    QTest::newRow("outside the BMP, padded") << "  ab\U0001F600 "
                                             << "ab\U0001F600.com:查询出错!";
}

void WindowTest::unencodableLabelIsNotSent() {
    QFETCH(QString, label);
    QFETCH(QString, line);
    // This reply should stay unused. If the label were sent in some changed form, the memo would
    // show "not registered" instead of the error line.
    server->enqueue(okReply(kMarker));
    form->Edit3->setText(label);
    press();
    QCOMPARE(form->Memo1->toPlainText(), line + "\n");
    QVERIFY(server->requests().empty());
    QVERIFY(form->Button2->isEnabled());
    QCOMPARE(QApplication::focusWidget(), nullptr);
}

void WindowTest::proxyBoxesAreReadAtEachPress() {
    RawServer proxy;
    // Two replies wait at the direct server and one at the proxy. The marker is only in the
    // proxy's reply, so the result line itself tells which route a press took.
    server->enqueue(okReply("taken"));
    proxy.enqueue(okReply(kMarker));
    server->enqueue(okReply("taken"));

    press();
    QCOMPARE(server->requests().size(), std::size_t{1});

    form->Edit1->setText("127.0.0.1");
    form->Edit2->setText(QString::number(proxy.port()));
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com未被注册。\n"));
    const auto viaProxy = proxy.requests();
    QCOMPARE(viaProxy.size(), std::size_t{1});
    // The absolute URL is the form a proxy expects; a direct request would start with the path.
    QVERIFY(viaProxy.front().bytes.starts_with("GET http://" +
                                               std::string(domainreg::kCheckServiceHost)));

    // Only the host box is cleared. The port that is left must not matter, as an empty host alone
    // means the direct route.
    form->Edit1->clear();
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com已注册。\n"));
    QCOMPARE(server->requests().size(), std::size_t{2});
    QCOMPARE(proxy.requests().size(), std::size_t{1});
}

#ifndef Q_OS_WIN
// The proxy boxes are applied first, whatever the label holds: the port of a press whose label
// cannot be sent is the port an emptied port box keeps for the next press.
void WindowTest::proxyBoxesApplyBeforeTheLabelIsRead() {
    // Created before the proxy, whose constructor needs its address, and so also destroyed after
    // it.
    RawServer upstream;  // behind the real proxy, answering as the service would
    TinyProxy proxy(upstream.address());
    QVERIFY2(proxy.running(), "tinyproxy did not start");
    upstream.enqueue(okReply(kMarker));

    form->Edit1->setText("127.0.0.1");
    form->Edit2->setText(QString::fromStdString(proxy.port()));
    form->Edit3->setText("가abc");
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("가abc.com:查询出错!\n"));
    // The label was refused, but the boxes had already been applied by then, as host and port in
    // the client show.
    QCOMPARE(form->HTTP1.proxy().host, std::string("127.0.0.1"));
    QCOMPARE(std::to_string(form->HTTP1.proxy().port), proxy.port());
    QVERIFY(upstream.requests().empty());

    // The host box keeps its text. The second press can reach the proxy only with the port
    // remembered from the failed press.
    form->Edit2->clear();
    form->Edit3->setText("vorlida");
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com未被注册。\n"));
    const auto requests = upstream.requests();
    QCOMPARE(requests.size(), std::size_t{1});
    const std::string& request = requests.front().bytes;
    QVERIFY(request.starts_with("GET http://" + std::string(domainreg::kCheckServiceHost)));
    QCOMPARE(requestQuery(request), QByteArray("domain=vorlida&big5=n&com=yes"));
    // The form's own server saw nothing, so neither press fell back to the direct route.
    QCOMPARE(server->connections(), 0);
}
#endif

// Clicks that queue up while a check blocks the thread must not start another check once the
// button is enabled again.
void WindowTest::clicksDuringACheckAreDropped() {
    // The service accepts the request and stays silent, which holds the check, and with it the GUI
    // thread, until the thread below ends it or the 3000 ms limit does.
    server->enqueue(Script{Step::hang()});
    const QPointF centre = QRectF(form->Button2->rect()).center();
    const QPointF global = form->Button2->mapToGlobal(centre);
    // Built here because the positions come from widgets, which belong to the GUI thread.
    // postEvent takes ownership, so they must be on the heap and are not deleted here.
    auto* down = new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier);
    auto* up = new QMouseEvent(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                               Qt::NoButton, Qt::NoModifier);
    QPushButton* button = form->Button2;
    RawServer* service = server.get();
    // While the check waits for its reply: click again, then let the service go away.
    std::thread impatient([&] {
        // Waits until the request has arrived, which proves that the check is under way. The
        // deadline lets the thread finish, and join return, even if no request ever comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service->requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // postEvent may be called from any thread, which direct calls to the button may not.
        QCoreApplication::postEvent(button, down);
        QCoreApplication::postEvent(button, up);
        service->stop();
    });
    QSignalSpy clicks(form->Button2, &QPushButton::clicked);
    press();
    // After the join both events have surely been posted, so processing events now would deliver
    // them if they were still queued.
    impatient.join();
    QCoreApplication::processEvents();
    // A second round handles what the first may have posted in turn.
    QCoreApplication::processEvents();
    // The one click is that of press(). The memo and the request count confirm that no second
    // check ran.
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com:查询出错!\n"));
    QCOMPARE(service->requests().size(), std::size_t{1});
}

// Whatever the proxy boxes hold, a press ends in a result line; texts that are no plain host
// name, or no usable port, never reach the network. The next press works as usual.
void WindowTest::hostileProxyBoxesNeverConnect_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    // Stands for the trap's port, which is known only when the test has started its server. The
    // test replaces it in both columns.
    const QString trapPort = QStringLiteral("%TRAP%");
    QTest::newRow("host:port") << "127.0.0.1:" + trapPort << trapPort;
    QTest::newRow("blanks") << "   " << trapPort;
    // Unlike the label, the host is not trimmed: a leading blank makes it unusable.
    QTest::newRow("padded host") << " 127.0.0.1" << trapPort;
    QTest::newRow("user@host") << "user@127.0.0.1" << trapPort;
    QTest::newRow("scheme") << "http://127.0.0.1" << trapPort;
    QTest::newRow("socks scheme") << "socks5h://127.0.0.1" << trapPort;
    QTest::newRow("path") << "127.0.0.1/x" << trapPort;
    QTest::newRow("control byte") << "127.0.0.1\x01" << trapPort;
    QTest::newRow("Hangul host") << "프록시" << trapPort;
    QTest::newRow("Chinese host") << "代理.example" << trapPort;
    QTest::newRow("port 0") << "127.0.0.1"
                            << "0";
    QTest::newRow("port 65536") << "127.0.0.1"
                                << "65536";
    QTest::newRow("port $FFFFFFFF") << "127.0.0.1"
                                    << "$FFFFFFFF";
    QTest::newRow("port with letters") << "127.0.0.1" << trapPort + "x";
    QTest::newRow("Hangul port") << "127.0.0.1"
                                 << "팔";
}

void WindowTest::hostileProxyBoxesNeverConnect() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    // Listens on the port that the placeholder rows name, so taking such a text for a usable
    // address would be counted as a connection.
    RawServer trap;
    const QString trapPort = QString::number(trap.port());
    host.replace(QStringLiteral("%TRAP%"), trapPort);
    port.replace(QStringLiteral("%TRAP%"), trapPort);
    form->Edit1->setText(host);
    form->Edit2->setText(port);
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com:查询出错!\n"));
    QCOMPARE(trap.connections(), 0);
    // A proxy that cannot be used must not lead to a direct request either.
    QCOMPARE(server->connections(), 0);

    server->enqueue(okReply(kMarker));
    // Clearing the host is enough to recover; a bad text left in the port box plays no part on the
    // direct route.
    form->Edit1->clear();
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com未被注册。\n"));
    QVERIFY(form->Button2->isEnabled());
}

void WindowTest::faultyReplyLeavesTheWindowUsable_data() {
    // The column holds an index into the array in the test function, so the rows and that array
    // must keep the same order.
    QTest::addColumn<int>("fault");
    QTest::newRow("close before status") << 0;
    QTest::newRow("reset inside headers") << 1;
    QTest::newRow("binary junk") << 2;
    QTest::newRow("cut short body") << 3;
    QTest::newRow("redirect") << 4;
}

void WindowTest::faultyReplyLeavesTheWindowUsable() {
    QFETCH(int, fault);
    // The junk string is given its length of 11, because it begins with a zero byte that would
    // otherwise end it at once. The last two scripts contain the marker, yet a body of 16 bytes
    // where 100 were announced, or a redirect, must not count as an answer.
    const Script faults[] = {
        {Step::close()},
        {Step::send("HTTP/1.1 200 OK\r\nContent-Le"), Step::reset()},
        {Step::send(std::string("\x00\xFF\x13junk\r\n\r\n", 11)), Step::close()},
        {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kMarker), Step::close()},
        {Step::send(okReply(kMarker, "Location: http://elsewhere.example/\r\n"))},
    };
    server->enqueue(faults[fault]);
    server->enqueue(okReply("taken"));
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com:查询出错!\n"));
    QVERIFY(form->Button2->isEnabled());
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com已注册。\n"));
    // The connection that carried the fault is not used again; the second press opens its own.
    QCOMPARE(server->connections(), 2);
}

// ---- Links and mouse ----

void WindowTest::linksOpenTheirPage_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("page");
    QTest::newRow("Label5") << "Label5" << domainreg::gbktext::fromUtf8(domainreg::kStudioHomePage);
    QTest::newRow("Label7") << "Label7" << domainreg::gbktext::fromUtf8(domainreg::kSecondSitePage);
}

void WindowTest::linksOpenTheirPage() {
    QFETCH(QString, link);
    QFETCH(QString, page);
    // The boxes are filled to show that a click on a link leaves them alone and does not apply
    // them: the client's proxy stays empty.
    form->Edit1->setText("proxy.test");
    form->Edit2->setText("8080");
    const QString memo = form->Memo1->toPlainText();
    QTest::mouseClick(control(link), Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl(page)});
    // The link keeps the press to itself. If it reached the form, it would also start moving the
    // window.
    QCOMPARE(moves, 0);
    QCOMPARE(form->Memo1->toPlainText(), memo);
    QCOMPARE(form->Edit1->text(), QStringLiteral("proxy.test"));
    QCOMPARE(form->Edit2->text(), QStringLiteral("8080"));
    QVERIFY(form->HTTP1.proxy().host.empty());
    QVERIFY(form->Button2->isEnabled());
    QVERIFY(server->requests().empty());

    // A right click opens nothing.
    QTest::mouseClick(control(link), Qt::RightButton);
    QCOMPARE(opened.size(), 1);
}

// A click is one press and release: the second press of a double click starts none, and the
// click after a double click is a click again.
void WindowTest::doubleClickOnALinkOpensOnce_data() {
    // The same two links and pages serve this test; only the kind of click differs.
    linksOpenTheirPage_data();
}

void WindowTest::doubleClickOnALinkOpensOnce() {
    QFETCH(QString, link);
    QFETCH(QString, page);
    QWidget* label = control(link);
    const QPoint at = label->mapTo(form.get(), QPoint(5, 5));
    // Sent to the window as two quick presses and releases. The first pair opens the page and the
    // second must add nothing.
    QTest::mouseDClick(form->windowHandle(), Qt::LeftButton, {}, at);
    QCOMPARE(opened, QList<QUrl>{QUrl(page)});

    // The same through the widget's own events: a double-click event in place of the press.
    QTest::mouseDClick(label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(opened.size(), 1);

    // A normal click must open the page again, so the label may not stay in the state left by the
    // double click.
    clickThroughWindow(label, QPoint(5, 5));
    QCOMPARE(opened.size(), 2);
    QCOMPARE(moves, 0);
}

void WindowTest::mousePresses_data() {
    QTest::addColumn<QString>("target");
    // Counted from the corner of the target widget, not of the form.
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("expectedMoves");

    QTest::newRow("left on the background moves")
        << "" << QPoint(290, 10) << int(Qt::LeftButton) << 1;
    QTest::newRow("right on the background") << "" << QPoint(290, 10) << int(Qt::RightButton) << 0;
    QTest::newRow("middle on the background")
        << "" << QPoint(290, 10) << int(Qt::MiddleButton) << 0;
    QTest::newRow("left on Label2") << "Label2" << QPoint(5, 5) << int(Qt::LeftButton) << 0;
    QTest::newRow("left on a link") << "Label5" << QPoint(5, 5) << int(Qt::LeftButton) << 0;
    // Just below Edit2, which ends at 68, and still inside the box of height 81, so the group box
    // itself is hit.
    QTest::newRow("left on GroupBox1") << "GroupBox1" << QPoint(20, 72) << int(Qt::LeftButton) << 0;
    // Left of the items, which start at x = 8, and so on the group's own background.
    QTest::newRow("left on RadioGroup1")
        << "RadioGroup1" << QPoint(4, 150) << int(Qt::LeftButton) << 0;
    QTest::newRow("left on Edit3") << "Edit3" << QPoint(5, 5) << int(Qt::LeftButton) << 0;
}

void WindowTest::mousePresses() {
    QFETCH(QString, target);
    QFETCH(QPoint, at);
    QFETCH(int, button);
    QFETCH(int, expectedMoves);
    QWidget* widget = control(target);
    // Guards the table: if a child covered the point, the press would test that child and not the
    // named widget.
    QCOMPARE(widget->childAt(at), nullptr);
    QTest::mousePress(widget, Qt::MouseButton(button), Qt::NoModifier, at);
    // Read before the release, since moving has to start with the press.
    QCOMPARE(moves, expectedMoves);
    // Leaves no button held down. On the link row this completes a click, which the recorder
    // takes.
    QTest::mouseRelease(widget, Qt::MouseButton(button), Qt::NoModifier, at);
}

// A dot is added when the last character sorts after the dot. Letters and Chinese characters do,
// while "!" (0x21) comes before "." (0x2E) and stays alone. An empty message has no last character
// and stays empty.
void WindowTest::errorBoxTexts_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("letter gets a dot") << "no browser"
                                       << "no browser.";
    QTest::newRow("Chinese gets a dot") << "失败"
                                        << "失败.";
    QTest::newRow("dot stays single") << "done."
                                      << "done.";
    QTest::newRow("marks below the dot stay") << "stop!"
                                              << "stop!";
    QTest::newRow("empty") << ""
                           << "";
}

void WindowTest::errorBoxTexts() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(domainreg::errorBoxText(message), text);
}

// The window's GBK both ways, by Qt's converter or by Windows' code page 936: the same bytes on
// every system, and a character GBK lacks is refused, never replaced by "?" or a look-alike.
void WindowTest::gbkConversion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("encodable");
    QTest::addColumn<QByteArray>("bytes");

    // Copies by length, so the bytes do not have to end in a zero.
    const auto bytes = [](std::string_view gbk) {
        return QByteArray(gbk.data(), static_cast<qsizetype>(gbk.size()));
    };
    QTest::newRow("ASCII") << "vorlida-2.com" << true << QByteArray("vorlida-2.com");
    QTest::newRow("empty") << "" << true << QByteArray();
    // These rows tie the byte constants of the core to the Chinese text they stand for; a wrong
    // byte in a constant shows up here.
    QTest::newRow("not-registered phrase")
        << "未被注册的域名：" << true << bytes(domainreg::gbk::kNotRegisteredMarker);
    QTest::newRow("not registered")
        << "未被注册。" << true << bytes(domainreg::gbk::kNotRegisteredText);
    QTest::newRow("registered") << "已注册。" << true << bytes(domainreg::gbk::kRegisteredText);
    QTest::newRow("query error") << ":查询出错!" << true << bytes(domainreg::gbk::kQueryFailedText);
    QTest::newRow("Chinese label") << "中文" << true << QByteArray("\xD6\xD0\xCE\xC4");
    QTest::newRow("ideographic space") << "\u3000" << true << QByteArray("\xA1\xA1");
    // GBK contains this letter because pinyin uses it, while the a-umlaut further down is absent
    // and must be refused instead of turning into a plain "a".
    QTest::newRow("pinyin letter") << "\u00FC" << true << QByteArray("\xA8\xB9");
    QTest::newRow("Hangul") << "가abc" << false << QByteArray();
    QTest::newRow("outside the BMP") << "ab\U0001F600" << false << QByteArray();
    QTest::newRow("no look-alike for a-umlaut") << "\u00E4" << false << QByteArray();
#ifdef Q_OS_WIN
    // Qt's ICU converter lets a lone surrogate through as a substitute; code page 936 refuses it.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << false << QByteArray();
#endif
}

void WindowTest::gbkConversion() {
    QFETCH(QString, text);
    QFETCH(bool, encodable);
    QFETCH(QByteArray, bytes);
    QVERIFY(domainreg::gbktext::available());
    const std::optional<QByteArray> encoded = domainreg::gbktext::encode(text);
    // For refused texts the missing value is the whole result; there are no bytes to compare.
    QCOMPARE(encoded.has_value(), encodable);
    if (encodable) {
        QCOMPARE(*encoded, bytes);
        // The way back must give the same text, so no two steps can cancel out a wrong mapping in
        // the bytes checked above.
        QCOMPARE(domainreg::gbktext::decode({bytes.constData(), std::size_t(bytes.size())}), text);
    }
}

void WindowTest::escapingExceptionShowsTheErrorBox() {
    // Thrown while the click on the link is being handled, so it passes through Qt's event
    // delivery unless the program catches it.
    form->setUrlOpener([](const QUrl&) { throw std::runtime_error("no browser"); });
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // Answers the modal box as soon as it is up; the deadline closes whatever blocks.
    QTimer watcher;
    QElapsedTimer elapsed;
    elapsed.start();
    connect(&watcher, &QTimer::timeout, this, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // The values are copied before accept(), since the box is gone by the time the click
            // returns and the comparisons run.
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->accept();
        } else if (modal && elapsed.hasExpired(10000)) {
            modal->close();
        }
    });
    watcher.start(10);
    QTest::mouseClick(form->Label5, Qt::LeftButton);
    // Stopped before anything else runs, so it cannot touch a later window.
    watcher.stop();

    QCOMPARE(title, QStringLiteral("Quorvel域名注册查询软件 - ") +
                        domainreg::gbktext::fromUtf8(domainreg::kStudioSiteName));
    // The exception's text is "no browser"; the final dot comes from the rule tested in
    // errorBoxTexts.
    QCOMPARE(text, QStringLiteral("no browser."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    // The program goes on.
    QVERIFY(form->isVisible());
    // The throwing opener is replaced by the recorder again, so the other link and a full check
    // can show that the form still works.
    form->setUrlOpener([this](const QUrl& url) { opened << url; });
    QTest::mouseClick(form->Label7, Qt::LeftButton);
    QCOMPARE(opened.size(), 1);
    server->enqueue(okReply("taken"));
    press();
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("vorlida.com已注册。\n"));
}

int main(int argc, char* argv[]) {
    // Called before QApplication exists, because Qt takes up its scaling settings when that object
    // is built. The pixel sizes in the tests depend on it.
    domainreg::pinDevicePixels();
    QApplication app(argc, argv);
    // Applied before the first form is created, so each form is built with this look.
    domainreg::applyClassicLook(app);
    // Called once while the program still has no server threads, since older libcurl versions do
    // not allow this call to run beside other threads. Without it no check could work, so the
    // program stops with 1.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    WindowTest test;
    // The status is the number of failed tests, 0 meaning success. By the time libcurl is cleaned
    // up, cleanup() has destroyed the last form and its client.
    const int status = QTest::qExec(&test, argc, argv);
    curl_global_cleanup();
    return status;
}

#include "window_test.moc"
