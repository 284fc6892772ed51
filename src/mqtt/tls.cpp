#include "mqtt/tls.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace mqtt {

namespace {

using support::Error;
using support::Result;

// Certificate and key files are small; anything this large is not one, and reading it whole
// would only cost memory.
constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The pass phrase callback of every read here: it never supplies one, so OpenSSL never falls
// back to prompting on the terminal, and it notes in `asked` (a bool, or null) that the data
// wanted one.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// The reason of the oldest error in OpenSSL's queue of this thread, which is then emptied so
// that it cannot be taken for the cause of a later failure.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!f) return Error::New(std::strerror(errno));
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    text.append(chunk, n);
    if (text.size() > kMaxFileSize) return Error::New("larger than 64 MiB: not a PEM file");
    if (n < sizeof chunk) break;
  }
  // A directory opens but cannot be read: "Is a directory".
  if (std::ferror(f.get())) return Error::New(std::strerror(errno));
  return text;
}

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every PEM certificate in the file at `path`, in the file's order; blocks of other kinds are
// skipped. Errors: the file cannot be read, or it holds no certificate.
Result<std::vector<X509Ptr>> ReadCertificates(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return text.error();
  const auto bio = MemoryBio(*text);
  std::vector<X509Ptr> certs;
  bool asked = false;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, &asked)) {
    certs.emplace_back(x);
  }
  // The end of the data is queued as an error too.
  ERR_clear_error();
  if (certs.empty()) return Error::New("no PEM certificate in it");
  return certs;
}

Result<PkeyPtr> ReadPrivateKey(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return text.error();
  const auto bio = MemoryBio(*text);
  bool asked = false;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, &asked));
  ERR_clear_error();
  if (key) return key;
  if (asked) {
    return Error::New(
        "the key is encrypted with a pass phrase, which is never asked for: give it unencrypted");
  }
  return Error::New("no PEM private key in it");
}

// OpenSSL looks certificates up in such a directory by the hash of the subject name:
// "<8 hex digits>.<n>" ("….r<n>" names CRLs, which are not certificates).
bool IsHashedName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != 8 || dot + 1 >= name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A directory with no certificate under a hashed name trusts nothing, and every connection
// would fail with a verification error that does not point at the directory.
Error CheckCaDirectory(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return Error::New(std::strerror(errno));
  // readdir64: on a 32-bit system plain readdir fails with EOVERFLOW on entries whose inode or
  // offset needs 64 bits, which would look like an empty directory.
  for (;;) {
    errno = 0;
    const dirent64* e = readdir64(dir.get());
    if (e == nullptr) break;
    if (IsHashedName(e->d_name)) return Error();
  }
  if (errno != 0) return Error::New(std::strerror(errno));
  return Error::New("no certificate under a hashed name in it (\"openssl rehash\" makes them)");
}

std::optional<TlsProblem> Problem(TlsFile file, Error error) {
  return TlsProblem{file, std::move(error)};
}

}  // namespace

std::string_view TlsFileName(TlsFile file) {
  switch (file) {
    case TlsFile::kCaFile:
      return "CA file";
    case TlsFile::kCaPath:
      return "CA directory";
    case TlsFile::kCert:
      return "certificate";
    case TlsFile::kKey:
      return "private key";
  }
  return "file";
}

std::optional<TlsProblem> LoadTlsFiles(ssl_ctx_st* ctx, const TlsSettings& settings) {
  SSL_CTX_set_default_passwd_cb(ctx, &NoPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

  if (!settings.ca_file.empty()) {
    auto certs = ReadCertificates(settings.ca_file);
    if (!certs) return Problem(TlsFile::kCaFile, certs.error());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // A certificate that is in the file twice is refused the second time; that is harmless.
    for (const X509Ptr& x : *certs) X509_STORE_add_cert(store, x.get());
    ERR_clear_error();
  }
  if (!settings.ca_path.empty()) {
    if (Error err = CheckCaDirectory(settings.ca_path)) return Problem(TlsFile::kCaPath, err);
    if (SSL_CTX_load_verify_locations(ctx, nullptr, settings.ca_path.c_str()) != 1) {
      return Problem(TlsFile::kCaPath, Error::New(OpenSslReason()));
    }
  }

  X509Ptr leaf;
  if (!settings.cert_file.empty()) {
    auto certs = ReadCertificates(settings.cert_file);
    if (!certs) return Problem(TlsFile::kCert, certs.error());
    // Refused, for instance, when its key is too weak for OpenSSL's security level.
    if (SSL_CTX_use_certificate(ctx, certs->front().get()) != 1) {
      return Problem(TlsFile::kCert, Error::New(OpenSslReason()));
    }
    // The intermediate CAs that follow it in the file go to the broker with it.
    for (std::size_t i = 1; i < certs->size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
        return Problem(TlsFile::kCert, Error::New(OpenSslReason()));
      }
    }
    leaf = std::move(certs->front());
  }
  if (!settings.key_file.empty()) {
    auto key = ReadPrivateKey(settings.key_file);
    if (!key) return Problem(TlsFile::kKey, key.error());
    // Checked here because OpenSSL would take a key of another type without a word and only
    // the handshake would fail.
    if (leaf && X509_check_private_key(leaf.get(), key->get()) != 1) {
      ERR_clear_error();
      return Problem(TlsFile::kKey, ErrKeyMismatch);
    }
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
      return Problem(TlsFile::kKey, Error::New(OpenSslReason()));
    }
  }
  return std::nullopt;
}

std::optional<TlsProblem> CheckTlsSettings(const TlsSettings& settings) {
  const std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Without a context at all no file could be used; the first one stands for them.
  if (!ctx) return Problem(TlsFile::kCaFile, Error::New(OpenSslReason()));
  return LoadTlsFiles(ctx.get(), settings);
}

}  // namespace mqtt
