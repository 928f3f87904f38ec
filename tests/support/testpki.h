#pragma once

#include <array>
#include <functional>
#include <string>

#include "tests/support/rawserver.h"

namespace testing_support {

// The server certificates a test can present.
enum class CertKind {
    Good,        // SAN IP 127.0.0.1 and DNS localhost, from the test CA, valid now
    WrongName,   // SAN DNS other.example only
    Expired,     // from the test CA, validity ended yesterday
    SelfSigned,  // right names and dates, not from the test CA
};

// A throw-away certificate authority and its server certificates, made in memory at run time
// (EC P-256 keys). The CA certificate is also written to a temporary PEM file for programs
// that take a CA file; the destructor removes it.
class TestPki {
public:
    TestPki();  // throws std::runtime_error when OpenSSL or the file write fails
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& caFile() const { return m_caFile; }
    const std::string& caPem() const { return m_caPem; }
    const TlsIdentity& identity(CertKind kind) const {
        return m_identities[static_cast<std::size_t>(kind)];
    }

private:
    std::string m_caPem;
    std::string m_caFile;
    std::array<TlsIdentity, 4> m_identities;
};

// Options for a server that speaks TLS with `pki`'s `kind` certificate and answers by `responder`.
inline ServerOptions tlsServer(const TestPki& pki, CertKind kind,
                               std::function<Script(const RecordedRequest&)> responder = nullptr) {
    ServerOptions options;
    options.tls = pki.identity(kind);
    options.responder = std::move(responder);
    return options;
}

}  // namespace testing_support
