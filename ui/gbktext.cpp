#include "ui/gbktext.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace domainreg::gbktext {

namespace {
constexpr const char* kCodec = "GBK";
}

bool available() {
    return QStringEncoder(kCodec).isValid() && QStringDecoder(kCodec).isValid();
}

std::optional<QByteArray> encode(const QString& text) {
    // A fresh converter per call: no state carries over from an earlier text.
    QStringEncoder encoder(kCodec);
    QByteArray bytes = encoder.encode(text);
    if (!encoder.isValid() || encoder.hasError()) {
        return std::nullopt;
    }
    return bytes;
}

QString decode(std::string_view bytes) {
    QStringDecoder decoder(kCodec);
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace domainreg::gbktext
