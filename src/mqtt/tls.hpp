#pragma once

// The TLS settings of a broker client beyond the defaults (the system's trust store, no client
// certificate, the broker's host name checked), and the loading of their files. Plain data and
// no Asio here: the front end checks the settings with CheckTlsSettings before it builds a
// client, and the client loads them once into the context all its connections share.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

// OpenSSL's SSL_CTX, without OpenSSL's headers.
struct ssl_ctx_st;

namespace mqtt {

struct TlsSettings {
  // CA certificates (PEM) trusted instead of the system's store; empty: none.
  std::string ca_file;
  // A directory of CA certificates under their hashed names (as "openssl rehash" makes them),
  // trusted instead of the system's store; with `ca_file` both are trusted.
  std::string ca_path;
  // The client's certificate (PEM, optionally followed by its intermediate CAs) and its
  // private key (PEM, not encrypted); given together or not at all.
  std::string cert_file;
  std::string key_file;
  // Off: the certificate chain is still verified against the trusted CAs, but the broker's
  // host name is not checked against it.
  bool check_host_name = true;
  // Called on the client's thread before every TLS handshake that runs without the host name
  // check, reconnections included; may be empty.
  std::function<void()> on_unchecked_host;

  // Whether the settings name CAs of their own, which replace the system's store.
  bool OwnTrust() const { return !ca_file.empty() || !ca_path.empty(); }
};

// The file of the settings that a problem is about.
enum class TlsFile { kCaFile, kCaPath, kCert, kKey };

// "CA file", "CA directory", "certificate", "private key".
std::string_view TlsFileName(TlsFile file);

// A private key that belongs to another certificate than the one it was given with.
inline constexpr support::Sentinel ErrKeyMismatch{
    "the private key does not belong to the certificate"};

struct TlsProblem {
  TlsFile file;
  // What is wrong, without the file's name: the system's text ("No such file or directory"),
  // "no PEM certificate in it", ErrKeyMismatch, ...
  support::Error error;
};

// Reads the files of `settings` as a connection will and reports the first problem: a file
// that cannot be read, a CA file or certificate without a PEM certificate, a CA directory
// without a certificate under a hashed name, a key file without a PEM private key or with an
// encrypted one (nothing ever asks for a pass phrase), a key that does not belong to the
// certificate (ErrKeyMismatch). nullopt when every file is usable. Any thread may call it.
std::optional<TlsProblem> CheckTlsSettings(const TlsSettings& settings);

// Loads the CA file, the CA directory, the certificate and the key of `settings` into `ctx`
// and makes sure nothing of it prompts for a pass phrase; the first problem as for
// CheckTlsSettings. Leaves the choice of the system's store and the verification mode to the
// caller.
std::optional<TlsProblem> LoadTlsFiles(ssl_ctx_st* ctx, const TlsSettings& settings);

}  // namespace mqtt
