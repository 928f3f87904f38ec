#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "transport/curlhttpclient.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QUrl;
class QWindow;
class FramePlacer;
class LinkLabel;
class RadioGroup;
namespace domainreg {
class TaskbarEntry;
}

// The program's one window. Its controls carry their designer names and are made from one
// layout table; it owns the HTTP client the checks use. The handlers gather the texts, run
// the check from core/ and show its result line.
class TForm1 final : public QWidget {
    Q_OBJECT

public:
    // Starts the system move of the window (a drag by its background).
    using Mover = std::function<void(QWindow&)>;
    // Opens a page in the default web browser.
    using UrlOpener = std::function<void(const QUrl&)>;

    // Throws std::runtime_error when Qt has no GBK converter.
    explicit TForm1(domainreg::HttpClientOptions httpOptions = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    void setMover(Mover mover) { m_mover = std::move(mover); }
    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

    void Button2Click();
    void Label5Click();
    void Label7Click();
    void FormMouseDown(Qt::MouseButton button);

private:
    static constexpr std::size_t kControlCount = 13;
    std::array<QWidget*, kControlCount> m_controls;  // all children, in layout table order

public:
    QLabel* const Label2;
    QLabel* const Label4;
    LinkLabel* const Label5;
    LinkLabel* const Label7;
    QPlainTextEdit* const Memo1;
    QPushButton* const Button2;
    QGroupBox* const GroupBox1;
    QLabel* const Label8;
    QLabel* const Label9;
    QLineEdit* const Edit1;
    QLineEdit* const Edit2;
    QLineEdit* const Edit3;
    RadioGroup* const RadioGroup1;
    domainreg::CurlHttpClient HTTP1;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    class QueryScope;

    std::array<QWidget*, kControlCount> createControls();
    void setUpControls();
    void setUpTabOrder();
    void QueryDomain(const QString& label, std::size_t row);
    void showResultLine(const QString& line);
    template <class Handler>
    void guarded(Handler handler);

    Mover m_mover;
    UrlOpener m_openUrl;
    std::unique_ptr<FramePlacer> m_placer;                    // centres the window by its frame
    std::unique_ptr<domainreg::TaskbarEntry> m_taskbarEntry;  // stands for it on Windows
};
