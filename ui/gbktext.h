#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>

// Conversions between the window's texts and the GBK bytes the check works with.
namespace domainreg::gbktext {

// True when Qt offers a GBK converter (it needs Qt built with ICU).
bool available();

// The text as GBK bytes, or nullopt when it holds a character GBK cannot represent.
std::optional<QByteArray> encode(const QString& text);

// GBK bytes as text.
QString decode(std::string_view bytes);

}  // namespace domainreg::gbktext
