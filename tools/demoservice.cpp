// A demonstration check service for trying the program without a registrar. It listens on
// 127.0.0.1 only and answers the check request as an HTTP proxy would, so the program reaches
// it through its proxy boxes. Names outside a short list come back as not registered.

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/gbk.h"
#include "core/suffixtable.h"

namespace {

// The port used when no argument is given; main rejects 0, so a port from the command line is
// between 1 and 65535.
constexpr quint16 kDefaultPort = 8118;
// Bounds what one connection can make the service buffer while the empty line that ends the
// headers has not arrived.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;

// Registered in this demonstration: label and suffix as GBK bytes, Latin letters in lower case.
constexpr std::string_view kRegisteredNames[] = {
    "vorlida.com", "quorvel.com", "example.com",
    "\xD6\xD0\xCE\xC4.cn",  // 中文.cn
};

// "label.suffix" from a request target such as
// http://host:80/cgi-bin/Check.cgi?domain=abc&big5=n&com=yes
std::optional<std::string> requestedName(std::string_view target) {
    // Only the part after '?' is examined, so any host and path are accepted in front of it; a
    // target without '?' is not a check request.
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    std::optional<std::string> label;
    std::optional<std::string_view> suffix;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The last pair has no '&' after it and needs its own case: npos + 1 wraps to 0, which
        // would hand back the same query and never end the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.starts_with("domain=")) {
            const std::string_view value = pair.substr(7);
            // Percent-decoding gives raw bytes, the form kRegisteredNames holds: "%D6%D0%CE%C4"
            // becomes the four bytes listed there before ".cn".
            label = QByteArray::fromPercentEncoding(
                        QByteArray(value.data(), static_cast<qsizetype>(value.size())))
                        .toStdString();
        }
        for (const domainreg::SuffixRow& row : domainreg::SuffixTable) {
            // A suffix is asked for by its service key with the exact value "yes", so "big5=n"
            // selects nothing. If several rows match, the last one found wins.
            if (pair == std::string(row.serviceKey) + "=yes") {
                suffix = row.displaySuffix;
            }
        }
    }
    if (!label || label->empty() || !suffix) {
        return std::nullopt;
    }
    // The listed names are in lower case and the lookup compares bytes, so "Example" has to become
    // "example" to be found.
    std::ranges::transform(*label, label->begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return *label + "." + std::string(*suffix);
}

QByteArray reply(const char* status, const std::string& body) {
    // Content-Length counts the bytes of the body, for example 11 for "bad request", and the
    // Connection header announces the close that follows each answer.
    QByteArray out = QByteArray("HTTP/1.1 ") + status +
                     "\r\nContent-Type: text/html; charset=GBK\r\nContent-Length: " +
                     QByteArray::number(static_cast<qsizetype>(body.size())) +
                     "\r\nConnection: close\r\n\r\n";
    out.append(body.data(), static_cast<qsizetype>(body.size()));
    return out;
}

QByteArray answer(const QByteArray& head) {
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        return reply("400 Bad Request", "bad request");
    }
    const std::optional<std::string> name = requestedName(requestLine[1].toStdString());
    if (!name) {
        return reply("404 Not Found", "not a check request");
    }
    const bool registered =
        std::ranges::find(kRegisteredNames, *name) != std::end(kRegisteredNames);
    std::string body = "<html><body>";
    // The order differs by verdict: a registered name stands before its text, while the
    // not-registered marker stands before the name.
    if (registered) {
        body += *name + std::string(domainreg::gbk::kRegisteredText);
    } else {
        body += std::string(domainreg::gbk::kNotRegisteredMarker) + *name;
    }
    body += "</body></html>";
    return reply("200 OK", body);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    quint16 port = kDefaultPort;
    if (argc > 1) {
        bool ok = false;
        port = QByteArray(argv[1]).toUShort(&ok);
        // toUShort reports failure for text that is no number and for values above 65535. Zero is
        // refused as well, since listening on it would pick an arbitrary free port.
        if (!ok || port == 0) {
            std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
            return 2;
        }
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", unsigned(port),
                     qPrintable(server.errorString()));
        return 1;
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        // One newConnection signal can stand for several waiting clients, so the queue is emptied
        // each time.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            // The server owns its sockets until it is destroyed itself, so without this closed
            // connections would pile up for as long as the service runs.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // One request per connection: read up to the empty line, answer, close.
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket, buffer = QByteArray(), answered = false]() mutable {
                                 // A request may arrive in pieces, so buffer and answered live in
                                 // the lambda, one pair for each connection. Bytes that come after
                                 // the answer are read and ignored.
                                 buffer += socket->readAll();
                                 if (answered) {
                                     return;
                                 }
                                 const qsizetype end = buffer.indexOf("\r\n\r\n");
                                 // Keeps waiting while the header end is missing and at most 16384
                                 // bytes are held; one byte more without it gives the 400 reply.
                                 if (end < 0 && buffer.size() <= kMaxRequestBytes) {
                                     return;
                                 }
                                 socket->write(end < 0 ? reply("400 Bad Request", "too long")
                                                       : answer(buffer.left(end)));
                                 answered = true;
                                 // Qt closes the connection only after the pending reply has been
                                 // written, so the answer is not cut off.
                                 socket->disconnectFromHost();
                             });
        }
    });
    std::printf(
        "Demonstration check service on 127.0.0.1:%u (not a registrar).\n"
        "In the program enter 127.0.0.1 as server and %u as port.\n"
        "Registered here: vorlida.com, quorvel.com, example.com, 中文.cn; every other name is "
        "free.\nStop it with Ctrl+C.\n",
        unsigned(port), unsigned(port));
    // Redirected output is usually block-buffered and exec does not return while the service runs,
    // so the notice could otherwise stay unseen.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
