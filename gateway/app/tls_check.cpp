#include "gateway/app/tls_check.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

void add(std::vector<config_finding>& out, finding_effect e, const std::string& path,
         const std::string& problem, const char* allowed = nullptr)
{
    std::string text = path + ": " + problem;
    if (allowed)
        text += std::string(" (allowed: ") + allowed + ")";
    out.push_back({e, std::move(text), {}});
}

// The library's reason for the last failure, for the line ("" when it gave none).
std::string library_reason()
{
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e)
        return {};
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return std::string(" (") + text + ")";
}

file_ptr open_file(std::vector<config_finding>& out, const std::string& path)
{
    if (access(path.c_str(), F_OK) != 0)
        return nullptr;  // said by the check's own line, and by the link when it starts
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f)
        add(out, finding_effect::stops, path, "cannot be read, the link never connects");
    return f;
}

x509_ptr read_certificate(std::vector<config_finding>& out, const std::string& path)
{
    file_ptr f = open_file(out, path);
    if (!f)
        return nullptr;
    x509_ptr x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!x)
        add(out, finding_effect::stops, path,
            "not a PEM certificate, the link never connects" + library_reason(),
            "a PEM file beginning '-----BEGIN CERTIFICATE-----'");
    return x;
}

void check_dates(std::vector<config_finding>& out, const std::string& path, const X509& cert)
{
    // The router's clock may not be set yet (clockfeed sets it from the modem).
    if (X509_cmp_current_time(X509_get0_notBefore(&cert)) > 0)
        add(out, finding_effect::note, path,
            "not valid yet by this clock: the clock is before the certificate's start; set "
            "the clock (the link fails until then)");
    if (X509_cmp_current_time(X509_get0_notAfter(&cert)) < 0)
        add(out, finding_effect::skips, path, "expired by this clock, the broker refuses the link",
            "a certificate valid today");
}

}  // namespace

void check_tls_files(const std::string& ca_file, const std::string& cert_file,
                     const std::string& key_file, std::vector<config_finding>& out)
{
    ERR_clear_error();
    if (x509_ptr ca = read_certificate(out, ca_file))
        check_dates(out, ca_file, *ca);
    x509_ptr cert = read_certificate(out, cert_file);
    if (cert)
        check_dates(out, cert_file, *cert);
    file_ptr f = open_file(out, key_file);
    if (!f)
        return;
    pkey_ptr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key) {
        add(out, finding_effect::stops, key_file,
            "not a PEM private key (or one with a pass phrase), the link never connects" +
                library_reason(),
            "an unencrypted PEM key beginning '-----BEGIN PRIVATE KEY-----' or '-----BEGIN EC "
            "PRIVATE KEY-----'");
        return;
    }
    if (cert && X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        add(out, finding_effect::stops, key_file,
            "does not belong to the certificate " + cert_file + ", the link never connects",
            "the key the certificate was made for");
    }
}
