#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>

// Conversions between the window's texts and the byte strings of the check and the settings.
namespace domainreg::gbktext {

// True when a GBK converter is at hand: Qt's (it needs Qt built with ICU) or, on Windows, the
// system's code page 936.
bool available();

// The text as GBK bytes, or nullopt when it holds a character GBK cannot represent.
std::optional<QByteArray> encode(const QString& text);

// GBK bytes as text.
QString decode(std::string_view bytes);

// UTF-8 source text (the compiled-in settings) as a QString.
QString fromUtf8(std::string_view text);

}  // namespace domainreg::gbktext
