/*
 * Builds a certificate authority and one server certificate per row of a recipe table with
 * OpenSSL, and keeps the results as PEM text. The constructor does all the work: newCertificate
 * fills in the fields, addExtension adds to them, and sign comes last because the signature covers
 * everything before it. The CA's key lives only as long as the constructor runs, so nothing more
 * can be issued from it later. A failing step throws std::runtime_error.
 */
#include "tests/support/testpki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/opensslptr.h"

namespace testing_support {

namespace {

constexpr long kDay = 24 * 60 * 60;

// Rows are stored by their `kind`, not by position, so their order is free. A new kind needs a row
// here and a larger m_identities.
struct LeafRecipe {
    CertKind kind;
    const char* subjectAltName;
    long notBeforeDays;  // relative to now
    long notAfterDays;
    bool fromCa;  // else signed by its own key
};

constexpr LeafRecipe kLeaves[] = {
    {CertKind::Good, "IP:127.0.0.1,DNS:localhost", -1, 30, true},
    {CertKind::WrongName, "DNS:other.example", -1, 30, true},
    {CertKind::Expired, "IP:127.0.0.1,DNS:localhost", -30, -1, true},
    {CertKind::SelfSigned, "IP:127.0.0.1,DNS:localhost", -1, 30, false},
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test PKI: " + what + ": " + takeOpenSslErrors());
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make an EC key");
    }
    return key;
}

// The context lets OpenSSL derive values from the certificates: "hash" needs the subject's public
// key already set, and "keyid:always" needs the issuer to carry a subject key identifier.
void addExtension(X509* subject, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension && X509_add_ext(subject, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed on success and failure alike; freeing
    // null does nothing.
    X509_EXTENSION_free(extension);
    if (!added) {
        fail(std::string("cannot add ") + OBJ_nid2sn(nid));
    }
}

// An unsigned certificate for `key` named `commonName`, issued by `issuer` or, without one, by
// itself. Random serials keep certificates of different runs apart.
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName, long notBeforeDays, long notAfterDays,
                       X509* issuer) {
    X509Ptr certificate(X509_new());
    std::uint64_t serial = 0;
    if (!certificate || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        fail("cannot start a certificate");
    }
    X509* cert = certificate.get();
    X509_NAME* name = X509_get_subject_name(cert);
    // The times are offsets in seconds from now: -1 day is -86400. The common name must be added
    // before the issuer is set, since a self-issued certificate copies its own subject there. The
    // shift keeps the serial within 63 bits, so its encoding takes at most eight bytes.
    const bool ok = X509_set_version(cert, X509_VERSION_3) == 1 &&
                    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * kDay) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * kDay) != nullptr &&
                    X509_set_pubkey(cert, key) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(commonName),
                                               -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (!ok) {
        fail("cannot fill in a certificate");
    }
    addExtension(cert, issuer ? issuer : cert, NID_subject_key_identifier, "hash");
    if (issuer) {
        addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    }
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) {
        fail("cannot sign a certificate");
    }
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and have no terminator, so they are copied out by length before
    // the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* certificate) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        fail("cannot write a certificate");
    }
    return bioText(bio.get());
}

// With no cipher given, the key is written unencrypted and can be loaded without a passphrase.
std::string keyPem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write a key");
    }
    return bioText(bio.get());
}

std::string writeTemporary(const std::string& text) {
    std::string path =
        (std::filesystem::temp_directory_path() / "domainreg-test-ca-XXXXXX").string();
    // mkstemp replaces the six X's in place, so `path` must be writable and afterwards holds the
    // real name.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error("test PKI: cannot create a file in the temporary folder");
    }
    // A short write counts as a failure too. The file is then removed here, because the caller
    // never learns its name.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
        std::filesystem::remove(path);
        throw std::runtime_error("test PKI: cannot write " + path);
    }
    return path;
}

}  // namespace

TestPki::TestPki() {
    const KeyPtr caKey = newKey();
    const X509Ptr ca = newCertificate(caKey.get(), "domainreg test CA", -1, 30, nullptr);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(ca.get(), caKey.get());
    m_caPem = certificatePem(ca.get());

    for (const LeafRecipe& recipe : kLeaves) {
        const KeyPtr key = newKey();
        const X509Ptr leaf =
            newCertificate(key.get(), "localhost", recipe.notBeforeDays, recipe.notAfterDays,
                           recipe.fromCa ? ca.get() : nullptr);
        // A self-signed leaf is its own issuer, both for the extensions and, below, for the key
        // that signs it.
        X509* issuer = recipe.fromCa ? ca.get() : leaf.get();
        addExtension(leaf.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(leaf.get(), issuer, NID_key_usage, "critical,digitalSignature");
        addExtension(leaf.get(), issuer, NID_ext_key_usage, "serverAuth");
        addExtension(leaf.get(), issuer, NID_subject_alt_name, recipe.subjectAltName);
        sign(leaf.get(), recipe.fromCa ? caKey.get() : key.get());
        m_identities[static_cast<std::size_t>(recipe.kind)] = {certificatePem(leaf.get()),
                                                               keyPem(key.get())};
    }
    // Comes last: the destructor does not run when a constructor throws, so an earlier failure
    // leaves no file behind.
    m_caFile = writeTemporary(m_caPem);
}

TestPki::~TestPki() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::filesystem::remove(m_caFile, ignored);
}

}  // namespace testing_support
