/*
 * Converts between QString and GBK bytes with Qt's own converter and, on Windows, falls back to
 * the system code page when Qt has none. Encoding is all or nothing: a failure gives nullopt,
 * while empty text gives an empty array. Decoding has no separate error result. No state is kept
 * between calls, so they need no order.
 */
#include "ui/gbktext.h"

#include <QStringDecoder>
#include <QStringEncoder>

#ifdef Q_OS_WIN
#include <windows.h>

#include <climits>
#endif

namespace domainreg::gbktext {

namespace {

constexpr const char* kCodec = "GBK";

#ifdef Q_OS_WIN
// Windows' own GBK, for Qt built without ICU (the usual Windows build) on any system locale.
constexpr UINT kGbkCodePage = 936;

bool windowsHasGbk() {
    return IsValidCodePage(kGbkCodePage) != 0;
}

// Strict: a character GBK lacks fails the whole text instead of becoming "?" or a look-alike
// (WC_NO_BEST_FIT_CHARS keeps "ä" from turning into "a").
std::optional<QByteArray> windowsEncode(const QString& text) {
    if (text.isEmpty()) {
        return QByteArray();
    }
    // Lengths are int in the Windows call and GBK takes up to two bytes per UTF-16 unit, so this
    // bound keeps the byte count within int.
    if (text.size() > INT_MAX / 2) {
        return std::nullopt;
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    const int length = static_cast<int>(text.size());
    BOOL usedDefault = FALSE;
    // With no buffer the call only measures: "a中" is 2 units and needs 3 bytes. The explicit
    // length keeps a terminator out of the count.
    const int needed = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, length,
                                           nullptr, 0, nullptr, &usedDefault);
    if (needed <= 0 || usedDefault) {
        return std::nullopt;
    }
    QByteArray bytes(needed, Qt::Uninitialized);
    const int written = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, length,
                                            bytes.data(), needed, nullptr, &usedDefault);
    if (written != needed || usedDefault) {
        return std::nullopt;
    }
    return bytes;
}

QString windowsDecode(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > INT_MAX) {
        return {};
    }
    const int length = static_cast<int>(bytes.size());
    // Without MB_ERR_INVALID_CHARS, malformed bytes do not fail the call, unlike the strict
    // encoding.
    const int needed = MultiByteToWideChar(kGbkCodePage, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    QString text(needed, Qt::Uninitialized);
    MultiByteToWideChar(kGbkCodePage, 0, bytes.data(), length,
                        reinterpret_cast<wchar_t*>(text.data()), needed);
    return text;
}
#endif

bool qtHasGbk() {
    return QStringEncoder(kCodec).isValid() && QStringDecoder(kCodec).isValid();
}

}  // namespace

bool available() {
#ifdef Q_OS_WIN
    return qtHasGbk() || windowsHasGbk();
#else
    return qtHasGbk();
#endif
}

std::optional<QByteArray> encode(const QString& text) {
    // A fresh converter per call: no state carries over from an earlier text.
    QStringEncoder encoder(kCodec);
#ifdef Q_OS_WIN
    if (!encoder.isValid()) {
        return windowsEncode(text);
    }
#endif
    QByteArray bytes = encoder.encode(text);
    // hasError() catches characters GBK lacks, which would otherwise pass as replacements.
    if (!encoder.isValid() || encoder.hasError()) {
        return std::nullopt;
    }
    return bytes;
}

QString decode(std::string_view bytes) {
    QStringDecoder decoder(kCodec);
#ifdef Q_OS_WIN
    if (!decoder.isValid()) {
        return windowsDecode(bytes);
    }
#endif
    // The decoder's result is lazy and refers to it; converting to the QString return type runs it
    // while the decoder still exists.
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace domainreg::gbktext
