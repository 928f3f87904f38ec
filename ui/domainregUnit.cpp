#include "ui/domainregUnit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCursor>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/settings.h"
#include "core/suffixtable.h"
#include "ui/frameplacer.h"
#include "ui/gbktext.h"
#include "ui/linklabel.h"
#include "ui/look.h"
#include "ui/nativeframe.h"
#include "ui/radiogroup.h"
#include "ui/welcometext.h"

namespace {

enum class Kind { Label, Link, Edit, Button, Group, Radios, Memo };

// Rows of the layout table; the order is the creation order.
enum Row : int {
    kLabel2,
    kEdit3,
    kLabel4,
    kRadioGroup1,
    kButton2,
    kGroupBox1,
    kLabel8,
    kLabel9,
    kEdit1,
    kEdit2,
    kLabel5,
    kLabel7,
    kMemo1,
    kRowCount,
    kForm = -1,
};

constexpr int kNoTabStop = -1;

// Place and size relative to the parent's client area. Labels take the size of their text.
struct ControlRow {
    const char* name;  // object name: the designer name
    Kind kind;
    Row parent;
    int left, top, width, height;
    const char* text;
    int tabOrder;  // among the parent's controls
};

constexpr ControlRow kLayout[] = {
    {"Label2", Kind::Label, kForm, 15, 26, 0, 0, "查询域名：", kNoTabStop},
    {"Edit3", Kind::Edit, kForm, 16, 48, 241, 20, "vorlida", 3},
    {"Label4", Kind::Label, kForm, 14, 90, 0, 0, "域名后缀:", kNoTabStop},
    {"RadioGroup1", Kind::Radios, kForm, 8, 104, 265, 161, "", 4},
    {"Button2", Kind::Button, kForm, 306, 26, 191, 71, "查询", 1},
    {"GroupBox1", Kind::Group, kForm, 304, 112, 185, 81, "http代理设置", 2},
    {"Label8", Kind::Label, kGroupBox1, 8, 32, 0, 0, "服务器：", kNoTabStop},
    {"Label9", Kind::Label, kGroupBox1, 16, 48, 0, 0, "端口：", kNoTabStop},
    {"Edit1", Kind::Edit, kGroupBox1, 64, 24, 111, 20, "", 0},
    {"Edit2", Kind::Edit, kGroupBox1, 64, 48, 111, 20, "", 1},
    {"Label5", Kind::Link, kForm, 320, 216, 0, 0, "Quorvel软件工作室", kNoTabStop},
    {"Label7", Kind::Link, kForm, 320, 240, 0, 0, "Quorvel软件园", kNoTabStop},
    {"Memo1", Kind::Memo, kForm, 0, 280, 570, 241, "", 0},
};
static_assert(std::size(kLayout) == kRowCount);

constexpr const char* kCaption = "Quorvel域名注册查询软件v2.1";
#ifdef Q_OS_WIN
// A dialog frame that cannot be resized. Once the system-menu hint is taken off again, Qt gives a
// dialog with a close button the system menu, the modal-dialog border and no caption icon.
constexpr Qt::WindowFlags kFrameFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint |
                                        Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowCloseButtonHint;
#else
// A caption with the Close button only, not resizable. On X11, FramePlacer tells the window
// manager the rest, which no flag can say: the window can still be minimised.
constexpr Qt::WindowFlags kFrameFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
#endif
constexpr int kClientWidth = 570;
constexpr int kClientHeight = 521;
constexpr int kRadioColumns = 2;
constexpr QColor kMemoColor(166, 202, 240);

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QString welcomeText() {
    QStringList lines;
    for (const char* line : domainreg::kWelcomeLines) {
        lines << QString::fromUtf8(line);
    }
    lines.last() += domainreg::gbktext::fromUtf8(domainreg::kStudioHomePage);
    return lines.join(QLatin1Char('\n'));
}

// Removes leading and trailing characters up to U+0020, as the label's GBK bytes up to 32
// would be: in GBK such bytes are never part of a two-byte character.
QString trimControls(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first).unicode() <= 0x20) {
        ++first;
    }
    while (last > first && text.at(last - 1).unicode() <= 0x20) {
        --last;
    }
    return text.mid(first, last - first);
}

// Eats keyboard and mouse input while installed.
class InputSwallower final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::TabletMove:
                return true;
            default:
                return false;
        }
    }
};

// Delivers what queued up while the thread was blocked, except the user's input, which is
// dropped so that clicks made during a check do not start another one.
void discardQueuedInput() {
    InputSwallower swallower;
    qApp->installEventFilter(&swallower);
    QGuiApplication::sync();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(&swallower);
}

}  // namespace

// Holds the window busy for one check: the button disabled and drawn so, the wait cursor
// shown. Undone on every way out of the handler.
class TForm1::QueryScope {
public:
    explicit QueryScope(TForm1& form) : m_form(form) {
        m_form.Button2->setEnabled(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_form.Button2->repaint();
    }
    ~QueryScope() {
        QApplication::restoreOverrideCursor();
        discardQueuedInput();
        m_form.Button2->setEnabled(true);
    }
    QueryScope(const QueryScope&) = delete;
    QueryScope& operator=(const QueryScope&) = delete;

private:
    TForm1& m_form;
};

TForm1::TForm1(domainreg::HttpClientOptions httpOptions, QWidget* parent)
    : QWidget(parent, kFrameFlags),
      m_controls(createControls()),
      Label2(static_cast<QLabel*>(m_controls[kLabel2])),
      Label4(static_cast<QLabel*>(m_controls[kLabel4])),
      Label5(static_cast<LinkLabel*>(m_controls[kLabel5])),
      Label7(static_cast<LinkLabel*>(m_controls[kLabel7])),
      Memo1(static_cast<QPlainTextEdit*>(m_controls[kMemo1])),
      Button2(static_cast<QPushButton*>(m_controls[kButton2])),
      GroupBox1(static_cast<QGroupBox*>(m_controls[kGroupBox1])),
      Label8(static_cast<QLabel*>(m_controls[kLabel8])),
      Label9(static_cast<QLabel*>(m_controls[kLabel9])),
      Edit1(static_cast<QLineEdit*>(m_controls[kEdit1])),
      Edit2(static_cast<QLineEdit*>(m_controls[kEdit2])),
      Edit3(static_cast<QLineEdit*>(m_controls[kEdit3])),
      RadioGroup1(static_cast<RadioGroup*>(m_controls[kRadioGroup1])),
      HTTP1(std::move(httpOptions)),
      m_mover([](QWindow& window) { window.startSystemMove(); }),
      m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    if (!domainreg::gbktext::available()) {
        throw std::runtime_error("Qt offers no GBK text converter (it needs Qt built with ICU)");
    }
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(QIcon());
    setFixedSize(kClientWidth, kClientHeight);
    setUpControls();
    setUpTabOrder();

    // Qt adds the system menu hint for a close button; the platform window gets the frame's
    // flags as they are, so the caption has no icon and the window menu offers only what the
    // frame allows.
    create();
    if (QWindow* window = windowHandle()) {
        window->setFlags(kFrameFlags);
    }
    domainreg::trimWindowMenu(*this);
    m_placer = std::make_unique<FramePlacer>(*this);
    m_taskbarEntry =
        std::make_unique<domainreg::TaskbarEntry>(*this, domainreg::applicationTitle());
}

TForm1::~TForm1() = default;

// Runs a handler; an exception that escapes it ends up in the error box and the program
// goes on.
template <class Handler>
void TForm1::guarded(Handler handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        domainreg::showErrorBox(this, QString::fromUtf8(error.what()));
    }
}

std::array<QWidget*, TForm1::kControlCount> TForm1::createControls() {
    static_assert(kControlCount == kRowCount);
    std::array<QWidget*, kControlCount> controls{};
    for (std::size_t i = 0; i < kControlCount; ++i) {
        const ControlRow& row = kLayout[i];
        QWidget* parent = row.parent == kForm ? this : controls[row.parent];
        const QString text = QString::fromUtf8(row.text);
        QWidget* control = nullptr;
        switch (row.kind) {
            case Kind::Label:
                control = new QLabel(text, parent);
                break;
            case Kind::Link:
                control = new LinkLabel(text, parent);
                break;
            case Kind::Edit:
                control = new QLineEdit(text, parent);
                break;
            case Kind::Button:
                control = new QPushButton(text, parent);
                break;
            case Kind::Group:
                control = new QGroupBox(text, parent);
                break;
            case Kind::Radios:
                control = new RadioGroup(kRadioColumns, parent);
                break;
            case Kind::Memo:
                control = new QPlainTextEdit(text, parent);
                break;
        }
        if (row.width > 0) {
            control->setGeometry(row.left, row.top, row.width, row.height);
        } else {
            control->move(row.left, row.top);
            control->adjustSize();
        }
        // A press on a control stays with it; only the bare background reaches the window.
        control->setObjectName(QString::fromLatin1(row.name));
        control->setAttribute(Qt::WA_NoMousePropagation);
        controls[i] = control;
    }
    return controls;
}

void TForm1::setUpControls() {
    Label5->setOnClick([this] { guarded([this] { Label5Click(); }); });
    Label7->setOnClick([this] { guarded([this] { Label7Click(); }); });

    QStringList suffixes;
    for (std::size_t i = 0; i < domainreg::kSuffixCount; ++i) {
        suffixes << QLatin1Char('.') + domainreg::gbktext::fromUtf8(domainreg::DisplaySuffix(i));
    }
    RadioGroup1->setItems(suffixes);
    RadioGroup1->setItemIndex(0);

    // In a plain window Enter presses nothing; keep it so should the window ever be a dialog.
    Button2->setAutoDefault(false);
    connect(Button2, &QPushButton::clicked, this, [this] { guarded([this] { Button2Click(); }); });

    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    QPalette memoPalette = Memo1->palette();
    memoPalette.setColor(QPalette::Base, kMemoColor);
    Memo1->setPalette(memoPalette);
    Memo1->setPlainText(welcomeText());
    Memo1->setFocus();
}

// Tab visits the controls by their tab order within each container, entering the group boxes;
// of the radio items only the selected one takes Tab (see RadioGroup).
void TForm1::setUpTabOrder() {
    std::vector<QWidget*> chain;
    const auto visit = [&](const auto& self, Row container) -> void {
        std::vector<int> rows;
        for (int i = 0; i < kRowCount; ++i) {
            if (kLayout[i].parent == container && kLayout[i].tabOrder != kNoTabStop) {
                rows.push_back(i);
            }
        }
        std::ranges::sort(rows, {}, [](int i) { return kLayout[i].tabOrder; });
        for (const int i : rows) {
            if (kLayout[i].kind == Kind::Group) {
                self(self, static_cast<Row>(i));
            } else if (kLayout[i].kind == Kind::Radios) {
                for (int k = 0; k < RadioGroup1->count(); ++k) {
                    chain.push_back(RadioGroup1->item(k));
                }
            } else {
                chain.push_back(m_controls[static_cast<std::size_t>(i)]);
            }
        }
    };
    visit(visit, kForm);
    for (std::size_t i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

void TForm1::mousePressEvent(QMouseEvent* event) {
    guarded([this, button = event->button()] { FormMouseDown(button); });
}

void TForm1::Button2Click() {
    const QString label = trimControls(Edit3->text());
    if (label.isEmpty()) {
        return;
    }
    // The press ends with no control focused; the next Tab starts again at Memo1.
    if (QWidget* focused = focusWidget()) {
        focused->clearFocus();
    }
    QueryScope busy(*this);
    Memo1->clear();
    QueryDomain(label, static_cast<std::size_t>(std::max(0, RadioGroup1->itemIndex())));
}

// One availability check for the trimmed label and suffix row: reads the proxy boxes, asks
// the service through HTTP1 and appends the result line to Memo1.
void TForm1::QueryDomain(const QString& label, std::size_t row) {
    // A proxy box with a character GBK lacks is no host or port either way.
    const QByteArray invalid = QByteArrayLiteral("?");
    const QByteArray host = domainreg::gbktext::encode(Edit1->text()).value_or(invalid);
    const QByteArray port = domainreg::gbktext::encode(Edit2->text()).value_or(invalid);
    const std::optional<QByteArray> labelBytes = domainreg::gbktext::encode(label);
    if (!labelBytes) {
        // The converter would put "?" for the character and check another name: send nothing.
        // The boxes still count as for any check, so the next press finds the port they set.
        HTTP1.applyProxy(view(host), view(port));
        showResultLine(label + domainreg::gbktext::decode(domainreg::resultLine(
                                   {}, row, domainreg::CheckVerdict::QueryFailed)));
        return;
    }
    const domainreg::CheckOutcome outcome =
        domainreg::checkAvailability(HTTP1, view(*labelBytes), row, view(host), view(port));
    showResultLine(domainreg::gbktext::decode(outcome.line));
}

void TForm1::showResultLine(const QString& line) {
    QTextCursor cursor = Memo1->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
}

void TForm1::Label5Click() {
    m_openUrl(QUrl(domainreg::gbktext::fromUtf8(domainreg::kStudioHomePage)));
}

void TForm1::Label7Click() {
    m_openUrl(QUrl(domainreg::gbktext::fromUtf8(domainreg::kSecondSitePage)));
}

void TForm1::FormMouseDown(Qt::MouseButton button) {
    if (button != Qt::LeftButton) {
        return;
    }
    if (QWindow* window = windowHandle()) {
        m_mover(*window);
    }
}
