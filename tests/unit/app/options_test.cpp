// The typed settings the actions build from the command line.

#include "app/common/options.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_def.hpp"
#include "app/common/json_output.hpp"
#include "cli_test_util.hpp"

namespace app {
namespace {

// Runs the real option table over `args` with the action of `command` replaced by `read`, which
// gets the command's context; returns the run's error text.
template <typename Read>
std::string WithContext(std::vector<std::string> args, std::size_t command, Read read) {
  // `command` is an index into the table, 0 for publish and 1 for subscribe here, and must match
  // the command named in `args`; otherwise `read` never runs and the returned text says nothing
  // about it.
  cli::AppDef def = BuildAppDef("v", testing::QuietLogger());
  // The action has to be replaced before the Cli is built from the table. It holds `read` by
  // reference, which is enough because the run ends inside this function.
  def.commands[command].action = [&](cli::CliContext& ctx) -> support::Error { return read(ctx); };
  cli::Cli cli(def);
  return testing::RunCli(cli, args).err.Text();
}

// Gives the settings, or nothing with the reason in *err. A command line that the parser refuses
// ends the same way, because the action that sets the result is then not run.
std::optional<BrokerSettings> BrokerFor(std::vector<std::string> args, std::string* err) {
  std::optional<BrokerSettings> got;
  // The options under test go before the command name, as options of the whole program do; the
  // command follows with an option of its own.
  args.insert(args.end(), {"subscribe", "--topic", "t"});
  *err = WithContext(args, 1, [&](const cli::CliContext& ctx) -> support::Error {
    auto s = BrokerSettingsFrom(ctx);
    if (!s) return s.error();
    // Copied out, because `s` ends with the action.
    got = *s;
    return {};
  });
  return got;
}

TEST(BrokerSettings, FromOptions) {
  std::string err;
  auto s = BrokerFor({"--broker", "localhost", "-u", "me", "-p", "pw", "-c"}, &err);
  ASSERT_TRUE(s) << err;
  // The address had no port, so MQTT's usual 1883 was added; ":1884" below has one and is kept as
  // it is, with its empty host.
  EXPECT_EQ(s->server, "localhost:1883");
  EXPECT_EQ(s->user, "me");
  EXPECT_EQ(s->password, "pw");
  EXPECT_TRUE(s->clean);
  // Without --id the client id is the 13-character prefix and 8 more characters, 21 in all. Only
  // the length and the prefix are checked, since the rest is not a fixed text.
  ASSERT_EQ(s->client_id.size(), std::string("VEQ-ZarnMQTT-").size() + 8);
  EXPECT_EQ(s->client_id.rfind("VEQ-ZarnMQTT-", 0), 0u);

  s = BrokerFor({"--broker", ":1884", "--id", "mine"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, ":1884");
  EXPECT_EQ(s->client_id, "mine");
  EXPECT_FALSE(s->clean);

  // An id given on the command line is used as it is, even when empty.
  s = BrokerFor({"--broker", "b", "--id", ""}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "");
  // The stem of the default id, given by hand, is still an explicit id: nothing is appended to it.
  s = BrokerFor({"--broker", "b", "--id", "VEQ-ZarnMQTT"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "VEQ-ZarnMQTT");
}

// MQTT carries each with a two-byte length: a longer one used to go out with its length wrapped.
TEST(BrokerSettings, CredentialsLongerThanMqttAllowsAreRefused) {
  // 65535 is the largest number two bytes can hold, so it must still be accepted. The 70000 of the
  // other text would wrap to 70000 - 65536 = 4464.
  const std::string max(65535, 'x');
  const std::string over(70000, 'x');
  struct Row {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {{"--id", max, "-u", max, "-p", max}, ""},
      {{"--id", over}, "--id is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {{"-u", over}, "--user is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {{"--password", over},
       "--password is 70000 bytes long, more than the 65535 bytes MQTT allows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> args = {"--broker", "b"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string err;
    const auto s = BrokerFor(args, &err);
    EXPECT_EQ(err, row.error);
    // The first character of the error is the terminator just when the text is empty, so this
    // expects settings for the accepted rows and none for the others.
    EXPECT_EQ(s.has_value(), *row.error == '\0');
  }
}

TEST(BrokerSettings, AddressErrorsComeBeforeAnyConnection) {
  std::string err;
  // Without brackets the last colon could as well begin a port, so the address is refused instead
  // of guessed at.
  EXPECT_FALSE(BrokerFor({"--broker", "::1"}, &err));
  EXPECT_EQ(err,
            "broker address \"::1\": an IPv6 address must be written in brackets, as in "
            "[::1]:1883");
  auto s = BrokerFor({"--broker", "[::1]"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, "[::1]:1883");
}

TEST(BrokerSettings, MaxMessageSize) {
  // The limit is 2^28 - 1 = 268435455, the most that MQTT's length field of four bytes with seven
  // bits each can express; one more is refused. MB counts in thousands and KiB in 1024s, so 64KiB
  // is 65536. Zero is accepted and passed on as 0.
  const struct {
    std::vector<std::string> args;
    std::uint64_t want;  // with an empty error
    const char* error;
  } rows[] = {
      {{}, 268'435'455, ""},
      {{"--max-message-size", "10MB"}, 10'000'000, ""},
      {{"--max-message-size", "64KiB"}, 65'536, ""},
      {{"--max-message-size", "0"}, 0, ""},
      {{"--max-message-size", "268435455"}, 268'435'455, ""},
      {{"--max-message-size", "268435456"}, 0,
       "--max-message-size \"268435456\": more than the 268435455 bytes an MQTT message can "
       "hold"},
      {{"--max-message-size", "1GB"}, 0,
       "--max-message-size \"1GB\": more than the 268435455 bytes an MQTT message can hold"},
      {{"--max-message-size", "10XB"}, 0,
       "--max-message-size: unknown unit \"XB\" in size \"10XB\""},
      {{"--max-message-size", ""}, 0, "--max-message-size: invalid size \"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> args = {"--broker", "b"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string err;
    const auto s = BrokerFor(args, &err);
    EXPECT_EQ(err, row.error);
    // Refused rows carry 0 as a filler, so the size is compared for accepted rows only.
    if (*row.error == '\0') {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->max_message_size, row.want);
    }
  }
}

TEST(BrokerSettings, BrokerIsRequired) {
  // A broker given as an empty text is treated like one not given, with the same error.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--broker", ""}}) {
    std::string err;
    EXPECT_FALSE(BrokerFor(args, &err));
    EXPECT_EQ(err, "required flag \"broker\" not set");
  }
}

// The password from a file, so that it need not stand on a command line where other users of the
// machine can read it.
TEST(BrokerSettings, PasswordFromFile) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zarn-pwfile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&dir](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out. Binary mode keeps the line ends as written, which the CRLF rows depend
    // on.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // One byte above the limit. The row named "max" drops one of them and is accepted with 65535
  // although a CRLF and more text follow: the limit counts the password, not the line end or the
  // rest of the file.
  const std::string long_line(65536, 'x');
  const auto refused = [](const std::string& file, const char* why) {
    return "--password-file \"" + file + "\": " + why;
  };
  // What `<(command)` gives: the read end of a pipe whose writer has written, by its number.
  std::vector<int> pipe_ends;
  // The text is written before anyone reads, which works because it is far smaller than a pipe's
  // buffer. With the write end closed, the reader meets the end of the file after the text instead
  // of waiting for more.
  const auto piped = [&pipe_ends](const std::string& prefix, const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // The path names a descriptor of this very process, so the read end stays open until the row
    // that uses it has run.
    pipe_ends.push_back(fds[0]);
    return prefix + std::to_string(fds[0]);
  };
  // Opening a named pipe without a writer would wait for one forever.
  const std::string fifo = (dir / "fifo").string();
  // No writer ever opens it, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string file;
    bool accepted;
    std::string want;  // the password, or the error when refused
  };
  // The password is the first line without its LF or CRLF; spaces around it belong to it and later
  // lines are ignored. A pipe passed by descriptor number is accepted, while a named pipe and a
  // character device are refused by kind.
  const std::vector<Row> rows = {
      {write("plain", "s3cret\nsecond line\n"), true, "s3cret"},
      {write("crlf", "s3cret\r\n"), true, "s3cret"},
      {write("no-eol", " spaced out "), true, " spaced out "},
      {piped("/dev/fd/", "from a pipe\n"), true, "from a pipe"},
      {piped("/proc/self/fd/", "from a pipe\n"), true, "from a pipe"},
      {write("empty", ""), false, refused((dir / "empty").string(), "the first line is empty")},
      {write("empty-line", "\nsecond line\n"), false,
       refused((dir / "empty-line").string(), "the first line is empty")},
      {write("empty-crlf", "\r\n"), false,
       refused((dir / "empty-crlf").string(), "the first line is empty")},
      {fifo, false, refused(fifo, "a named pipe, not a regular file")},
      {"/dev/null", false, refused("/dev/null", "a character device, not a regular file")},
      {write("max", long_line.substr(1) + "\r\nrest"), true, long_line.substr(1)},
      {write("long", long_line + "\n"), false,
       refused((dir / "long").string(), "the password is longer than the 65535 bytes MQTT allows")},
      {(dir / "missing").string(), false,
       refused((dir / "missing").string(), "No such file or directory")},
      {dir.string(), false, refused(dir.string(), "Is a directory")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string err;
    const auto s = BrokerFor({"--broker", "b", "--password-file", row.file}, &err);
    if (row.accepted) {
      ASSERT_TRUE(s) << err;
      EXPECT_EQ(s->password, row.want);
    } else {
      EXPECT_FALSE(s);
      EXPECT_EQ(err, row.want);
    }
  }

  // Only now, after the last row, are the numbers in the /dev/fd and /proc paths no longer needed.
  for (const int fd : pipe_ends) ::close(fd);

  std::string err;
  // The file is a good one that the first row accepted, so the refusal can only come from giving
  // both options.
  EXPECT_FALSE(
      BrokerFor({"--broker", "b", "-p", "x", "--password-file", (dir / "plain").string()}, &err));
  EXPECT_EQ(err, "--password and --password-file exclude each other: give one");
  std::filesystem::remove_all(dir);
}

// A directory of throw-away TLS files: keys and self-signed certificates made in memory.
class TlsFiles {
 public:
  // The name depends on the process alone, so keep one object alive at a time: two would share the
  // directory, and the first to go would remove it for both.
  TlsFiles()
      : dir_(std::filesystem::temp_directory_path() /
             ("zarn-tlsfiles-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }

  // Only builds the path and creates nothing, which is what the tests need for a missing file and
  // for directories and pipes they make themselves.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // `name` may lead into a subdirectory, which has to exist already: a stream does not create it
  // and nothing here reports a failed write.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return Path(name);
  }

  // A new key pair and its self-signed certificate for `cn`, as PEM texts.
  struct Pair {
    std::string key;
    std::string cert;
    std::string encrypted_key;              // the same key under a pass phrase, PKCS#8
    std::string traditional_encrypted_key;  // the same, in the older PEM form
    std::string hash_name;                  // the certificate's name in a CA directory
  };
  // Makes a P-256 key, signs a certificate for it with that same key and writes both as PEM, the
  // key in three forms. Each call makes a new key, so two pairs never fit each other; the row with
  // the wrong key relies on that.
  static Pair Make(const std::string& cn) {
    // The unique_ptrs carry OpenSSL's own free functions, so key and certificate are released on
    // every way out.
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), &X509_free);
    // X.509 counts its versions from 0, so 2 means version 3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Valid from now for 3600 seconds, one hour, which is ample for files that live as long as one
    // test.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key.get());
    // Points into the certificate, which keeps ownership: it must not be freed here, and entries
    // added to it change the certificate itself.
    X509_NAME* name = X509_get_subject_name(x.get());
    // The first -1 lets OpenSSL measure the text; the -1 and 0 after it append the entry as a new
    // part at the end of the name.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer and subject being the same name, together with the signature by its own key, make the
    // certificate self-signed.
    X509_set_issuer_name(x.get(), name);
    // Comes after every field is set, because the signature covers them: a later change would make
    // it invalid.
    X509_sign(x.get(), key.get(), EVP_sha256());
    unsigned char pass[] = "pass phrase";
    // sizeof counts the terminating NUL, which is not part of the pass phrase: 12 - 1 = 11.
    const int pass_len = static_cast<int>(sizeof pass - 1);
    Pair p;
    // Without a cipher the key is written unencrypted, the only form of key that the rows below
    // accept.
    p.key = Pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    p.cert = Pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
    p.encrypted_key = Pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), EVP_aes_128_cbc(), pass, pass_len, nullptr,
                                      nullptr);
    });
    // This form keeps the ordinary key label and tells of the encryption in header lines, where
    // PKCS#8 has a label of its own. A reader has to recognise both, hence a row for each.
    p.traditional_encrypted_key = Pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey_traditional(b, key.get(), EVP_aes_128_cbc(), pass, pass_len,
                                                  nullptr, nullptr);
    });
    // OpenSSL looks up a CA in a directory by this file name: the subject's hash as eight hex
    // digits, then a number that tells apart certificates with equal hashes, here 0.
    p.hash_name = fmt::format("{:08x}.0", X509_subject_name_hash(x.get()));
    return p;
  }

 private:
  // Runs one of OpenSSL's PEM writers on a memory BIO and returns what it wrote. `write` gets the
  // BIO and passes on the writer's result, which is 1 on success.
  template <typename WriteTo>
  static std::string Pem(WriteTo write) {
    const std::unique_ptr<BIO, int (*)(BIO*)> b(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(write(b.get()), 1);
    char* data = nullptr;
    // `data` points into the BIO's own memory and has no terminator, so the text is copied by
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  std::filesystem::path dir_;
};

// Every problem of the TLS options is an error before any connection, naming the option and
// the file: nothing is left to a handshake that would fail with a less helpful reason, or to a
// pass phrase prompt.
TEST(BrokerSettings, TlsOptionErrorsNameTheOptionAndTheFile) {
  // Has to outlive all the rows, as its destructor removes the files they name.
  const TlsFiles files;
  const TlsFiles::Pair ca = TlsFiles::Make("zarn test CA");
  const TlsFiles::Pair client = TlsFiles::Make("client");
  const TlsFiles::Pair other = TlsFiles::Make("other");
  const std::string ca_pem = files.Write("ca.pem", ca.cert);
  // The client's certificate stands before the CA's, as in a chain file, where the certificate
  // that belongs to the key comes first.
  const std::string both_pem = files.Write("both.pem", client.key + client.cert + ca.cert);
  const std::string cert = files.Write("client.pem", client.cert);
  const std::string key = files.Write("client.key", client.key);
  const std::string encrypted = files.Write("encrypted.key", client.encrypted_key);
  const std::string traditional = files.Write("traditional.key", client.traditional_encrypted_key);
  const std::string other_key = files.Write("other.key", other.key);
  const std::string text = files.Write("text.txt", "no PEM in here\n");
  const std::string missing = files.Path("missing.pem");
  std::filesystem::create_directories(files.Path("cadir"));
  // Stored under its hashed name, the CA can be found in this directory. The directory "unhashed"
  // gets the same certificate under a plain name, so only the name makes the difference between
  // acceptance and refusal.
  files.Write("cadir/" + ca.hash_name, ca.cert);
  const std::string cadir = files.Path("cadir");
  std::filesystem::create_directories(files.Path("unhashed"));
  files.Write("unhashed/ca.pem", ca.cert);
  const std::string unhashed = files.Path("unhashed");
  const std::string fifo = files.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string tls = "ssl://broker.example:8883";
  // The end of the message for an address without TLS; the rows put the option's name in front.
  // The address is quoted as given because it has a port already; the row for "broker.example"
  // shows 1883 added.
  const std::string not_tls =
      " is for TLS, but the broker address \"tcp://broker.example:1883\" does not use it (ssl://, "
      "tls://, mqtts://, mqtt+ssl://, tcps:// or wss://): the connection would not be encrypted";
  const auto q = [](const std::string& path) { return "\"" + path + "\""; };
  struct Row {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The accepted rows come first. Which option an error names does not follow the command line:
  // with --key before --cert on an address without TLS, --cert is named. Schemes match in upper
  // case too, and a password inside the address is shown as xxxxx. A PEM file of the wrong kind,
  // such as a key given as --cafile, is refused like a file without PEM.
  const std::vector<Row> rows = {
      {{"--broker", tls, "--cafile", ca_pem}, ""},
      {{"--broker", tls, "--capath", cadir}, ""},
      {{"--broker", tls, "--cafile", ca_pem, "--capath", cadir, "--cert", cert, "--key", key,
        "--insecure"},
       ""},
      // Key, certificate and intermediate CA in one file serve as both.
      {{"--broker", tls, "--cert", both_pem, "--key", both_pem}, ""},
      {{"--broker", "wss://broker.example/mqtt", "--cafile", ca_pem}, ""},
      {{"--broker", "MQTTS://broker.example:8883", "--insecure"}, ""},

      {{"--broker", "tcp://broker.example:1883", "--cafile", ca_pem}, "--cafile" + not_tls},
      {{"--broker", "tcp://broker.example:1883", "--key", key, "--cert", cert}, "--cert" + not_tls},
      {{"--broker", "tcp://broker.example:1883", "--insecure"}, "--insecure" + not_tls},
      {{"--broker", "broker.example", "--capath", cadir},
       "--capath is for TLS, but the broker address \"broker.example:1883\" does not use it "
       "(ssl://, tls://, mqtts://, mqtt+ssl://, tcps:// or wss://): the connection would not be "
       "encrypted"},
      {{"--broker", "ws://u:secret@broker.example/", "--cafile", ca_pem},
       "--cafile is for TLS, but the broker address \"ws://u:xxxxx@broker.example/\" does not use "
       "it (ssl://, tls://, mqtts://, mqtt+ssl://, tcps:// or wss://): the connection would not "
       "be encrypted"},

      {{"--broker", tls, "--cert", cert}, "--cert needs --key, the private key of the certificate"},
      {{"--broker", tls, "--key", key}, "--key needs --cert, the certificate the key belongs to"},
      {{"--broker", tls, "--cafile", ""}, "--cafile needs a file name"},
      {{"--broker", tls, "--capath", ""}, "--capath needs a directory name"},

      {{"--broker", tls, "--cafile", missing},
       "--cafile " + q(missing) + ": No such file or directory"},
      {{"--broker", tls, "--cafile", cadir}, "--cafile " + q(cadir) + ": Is a directory"},
      // A named pipe without a writer would hang the program.
      {{"--broker", tls, "--cafile", fifo}, "--cafile " + q(fifo) + ": a named pipe, not a regular file"},
      {{"--broker", tls, "--cert", fifo, "--key", key},
       "--cert " + q(fifo) + ": a named pipe, not a regular file"},
      {{"--broker", tls, "--cert", cert, "--key", fifo},
       "--key " + q(fifo) + ": a named pipe, not a regular file"},
      {{"--broker", tls, "--cafile", "/dev/zero"},
       "--cafile \"/dev/zero\": a character device, not a regular file"},
      {{"--broker", tls, "--cafile", text}, "--cafile " + q(text) + ": no PEM certificate in it"},
      {{"--broker", tls, "--cafile", key}, "--cafile " + q(key) + ": no PEM certificate in it"},
      {{"--broker", tls, "--capath", missing},
       "--capath " + q(missing) + ": No such file or directory"},
      {{"--broker", tls, "--capath", ca_pem}, "--capath " + q(ca_pem) + ": Not a directory"},
      {{"--broker", tls, "--capath", unhashed},
       "--capath " + q(unhashed) +
           ": no certificate under a hashed name in it (\"openssl rehash\" makes them)"},
      {{"--broker", tls, "--cert", text, "--key", key},
       "--cert " + q(text) + ": no PEM certificate in it"},
      {{"--broker", tls, "--cert", cert, "--key", missing},
       "--key " + q(missing) + ": No such file or directory"},
      {{"--broker", tls, "--cert", cert, "--key", cert},
       "--key " + q(cert) + ": no PEM private key in it"},
      {{"--broker", tls, "--cert", cert, "--key", encrypted},
       "--key " + q(encrypted) +
           ": the key is encrypted with a pass phrase, which is never asked for: give it "
           "unencrypted"},
      {{"--broker", tls, "--cert", cert, "--key", traditional},
       "--key " + q(traditional) +
           ": the key is encrypted with a pass phrase, which is never asked for: give it "
           "unencrypted"},
      {{"--broker", tls, "--cert", cert, "--key", other_key},
       "--key " + q(other_key) + " does not belong to the certificate of --cert " + q(cert)},
  };
  for (const Row& row : rows) {
    // The whole command line as the trace, since several rows expect an empty error and could not
    // be told apart by it.
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
    std::string err;
    const auto s = BrokerFor(row.args, &err);
    EXPECT_EQ(err, row.error);
    EXPECT_EQ(s.has_value(), row.error.empty());
  }

  std::string err;
  const auto s = BrokerFor(
      {"--broker", tls, "--cafile", ca_pem, "--capath", cadir, "--cert", cert, "--key", key}, &err);
  ASSERT_TRUE(s) << err;
  // The settings hold the paths as they were given, so the files are named again, not carried as
  // contents, when the connection is made from them.
  EXPECT_EQ(s->tls.ca_file, ca_pem);
  EXPECT_EQ(s->tls.ca_path, cadir);
  EXPECT_EQ(s->tls.cert_file, cert);
  EXPECT_EQ(s->tls.key_file, key);
  EXPECT_TRUE(s->tls.check_host_name);
  // --insecure clears this flag, which stays true above with all four file options given.
  EXPECT_FALSE(BrokerFor({"--broker", tls, "--insecure"}, &err)->tls.check_host_name);
  // Without the options nothing changes: the system's store, the host name checked.
  const auto plain = BrokerFor({"--broker", "broker.example"}, &err);
  ASSERT_TRUE(plain) << err;
  // False because neither --cafile nor --capath was given.
  EXPECT_FALSE(plain->tls.OwnTrust());
  EXPECT_TRUE(plain->tls.check_host_name);
  EXPECT_TRUE(plain->tls.cert_file.empty());
}

// Returns default settings when PublishSettingsFrom fails, with the reason in *error if the caller
// passed one. A caller that expects success without passing it learns of a failure only through
// the values it compares.
PublishSettings PublishFor(const std::vector<std::string>& args, std::string* error = nullptr) {
  PublishSettings got;
  // The run's own error text is dropped here: a command line that the parser refuses also gives
  // default settings, and leaves *error untouched.
  WithContext(args, 0, [&](const cli::CliContext& ctx) -> support::Error {
    auto s = PublishSettingsFrom(ctx);
    if (s) {
      // Moved, as `s` is not used after this.
      got = std::move(*s);
    } else if (error != nullptr) {
      *error = s.error().Text();
    }
    return {};
  });
  return got;
}

TEST(PublishSettings, FromOptions) {
  const PublishSettings s =
      PublishFor({"-vv", "--pretty", "publish", "-s", "1+2s,2", "-a", "--topic-template", "t",
                  "--value-as-json", "--msg-per-channel"});
  // The list is split at commas only, so "1+2s,2" gives two entries and the plus sign stays inside
  // the first.
  EXPECT_EQ(s.sensors, (std::vector<std::string>{"1+2s", "2"}));
  EXPECT_TRUE(s.all);
  EXPECT_EQ(s.topic_template, "t");
  // Given by -vv, as is the echo below; without -v both are off, which the quiet run checks.
  EXPECT_TRUE(s.show_templates);
  EXPECT_TRUE(s.acquire.value_as_json);
  EXPECT_TRUE(s.acquire.msg_per_channel);
  EXPECT_TRUE(s.acquire.echo);
  EXPECT_TRUE(s.acquire.output.pretty);
  // Colour is on unless --no-color is given, so no option had to ask for it here.
  EXPECT_TRUE(s.acquire.output.color);

  const PublishSettings quiet = PublishFor({"--no-color", "publish", "-a"});
  EXPECT_FALSE(quiet.show_templates);
  EXPECT_FALSE(quiet.acquire.echo);
  EXPECT_FALSE(quiet.acquire.output.color);
  EXPECT_EQ(quiet.topic_template, "VEQ-ZarnSensor/{{.Serial}}");
  // Availability and discovery are off unless asked for.
  EXPECT_EQ(quiet.announce.status_topic, "");
  EXPECT_FALSE(quiet.announce.ha_discovery);
  // The prefix has its default even while discovery is off, so turning discovery on alone is
  // enough.
  EXPECT_EQ(quiet.announce.ha_prefix, "homeassistant");

  const PublishSettings announce = PublishFor(
      {"publish", "-a", "--status-topic", "gw/one", "--ha-discovery", "--ha-prefix", "ha"});
  EXPECT_EQ(announce.announce.status_topic, "gw/one");
  EXPECT_TRUE(announce.announce.ha_discovery);
  EXPECT_EQ(announce.announce.ha_prefix, "ha");
}

// Without a value template of their own users get the default one, which makes JSON: its echo
// is treated as JSON unless the user said otherwise.
TEST(PublishSettings, DefaultValueTemplateIsTreatedAsJson) {
  // An explicit --treat-value-as-json wins both ways: it holds with a template of the user's own,
  // and "=false" holds against the default template. Only without it does the template decide.
  const struct {
    std::vector<std::string> args;
    bool treated;
  } rows[] = {
      {{"publish"}, true},
      {{"publish", "--value-template", "{{.Serial}}"}, false},
      {{"--treat-value-as-json", "publish", "--value-template", "x"}, true},
      {{"--treat-value-as-json=false", "publish"}, false},
  };
  for (const auto& r : rows) {
    // The number of arguments is enough to identify a row, as it differs in each: 1, 3, 4 and 2.
    SCOPED_TRACE(r.args.size());
    EXPECT_EQ(PublishFor(r.args).acquire.output.treat_value_as_json, r.treated);
  }
}

// Delivery: QoS 0 and no queue unless asked; --queue implies QoS 1; the mistakes are named.
TEST(PublishSettings, Delivery) {
  // The queue size has its default of 64,000,000 bytes even when there is no queue. Sizes take
  // binary units too: 10MiB is 10 * 1048576 = 10485760. An explicit --qos 0 contradicts --queue
  // and is refused, while a missing --qos becomes 1.
  const struct {
    std::vector<std::string> args;
    int qos;
    std::string dir;
    std::uint64_t size;
    std::string error;
  } rows[] = {
      {{"publish"}, 0, "", 64'000'000, ""},
      {{"publish", "--qos", "1"}, 1, "", 64'000'000, ""},
      {{"publish", "--queue", "/q"}, 1, "/q", 64'000'000, ""},
      {{"publish", "--queue", "/q", "--qos", "1", "--queue-size", "10MiB"}, 1, "/q", 10485760, ""},
      {{"publish", "--qos", "2"}, 0, "", 0, "--qos \"2\": not 0 or 1"},
      {{"publish", "--qos", "one"}, 0, "", 0, "--qos \"one\": not 0 or 1"},
      {{"publish", "--queue", "/q", "--qos", "0"}, 0, "", 0,
       "--queue needs --qos 1: readings at QoS 0 are never acknowledged"},
      {{"publish", "--queue", ""}, 0, "", 0, "--queue: the directory is empty"},
      {{"publish", "--queue-size", "1MB"}, 0, "", 0, "--queue-size needs --queue"},
      {{"publish", "--queue", "/q", "--queue-size", "0"}, 0, "", 0,
       "--queue-size \"0\": not above 0"},
      {{"publish", "--queue", "/q", "--queue-size", "lots"}, 0, "", 0, "--queue-size: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    std::string err;
    const PublishSettings s = PublishFor(r.args, &err);
    if (!r.error.empty()) {
      // rfind from position 0 tests for a prefix. The last row needs this, because it gives only
      // the option's name and leaves the rest of the message to the size parser.
      EXPECT_EQ(err.rfind(r.error, 0), 0u) << err;
      // A refused row has no settings to compare; its other columns are fillers.
      continue;
    }
    // Checked before the values, because a failure would leave defaults that equal some of the
    // expected ones.
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.delivery.qos, r.qos);
    EXPECT_EQ(s.delivery.queue_dir, r.dir);
    EXPECT_EQ(s.delivery.queue_size, r.size);
  }
}

TEST(SubscribeSettings, FromOptions) {
  SubscribeSettings got;
  WithContext({"--json", "--treat-value-as-json", "subscribe", "--topic", "a/#,b", "--value-only"},
              1, [&](const cli::CliContext& ctx) -> support::Error {
                auto s = SubscribeSettingsFrom(ctx);
                if (!s) return s.error();
                got = *s;
                return {};
              });
  // A comma separates topics inside one --topic, so "a/#,b" makes two.
  EXPECT_EQ(got.topics, (std::vector<std::string>{"a/#", "b"}));
  EXPECT_TRUE(got.value_only);
  EXPECT_TRUE(got.output.json);
  EXPECT_TRUE(got.output.treat_value_as_json);
  EXPECT_FALSE(got.output.pretty);
}

TEST(SubscribeSettings, CountTimeoutQosAndSharedFilters) {
  // Every run already has the valid topic "t". A row with --topic adds to it, so its error shows
  // that each topic is checked and not just the first.
  const auto read = [](std::vector<std::string> args, std::string* err) {
    std::optional<SubscribeSettings> got;
    args.insert(args.begin(), {"subscribe", "--topic", "t"});
    *err = WithContext(args, 1, [&](const cli::CliContext& ctx) -> support::Error {
      auto s = SubscribeSettingsFrom(ctx);
      if (!s) return s.error();
      got = *s;
      return {};
    });
    return got;
  };
  std::string err;
  auto s = read({}, &err);
  ASSERT_TRUE(s) << err;
  // Zero can only mean that no count was given, since --count 0 is refused below.
  EXPECT_EQ(s->count, 0u);
  EXPECT_FALSE(s->timeout);
  EXPECT_EQ(s->qos, 0);
  s = read({"--count", "3", "--timeout", "1m30s"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->count, 3u);
  // Minutes and seconds add up: 60 + 30 = 90.
  EXPECT_EQ(s->timeout, std::chrono::seconds(90));
  // 2^64 - 1, the largest count that fits. The next number is among the refused ones below, where
  // it must not wrap round to 0.
  s = read({"--count=18446744073709551615", "--timeout", "500ms"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->count, 18446744073709551615u);
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(500));
  for (const int qos : {0, 1, 2}) {
    s = read({"--qos", std::to_string(qos)}, &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->qos, qos);
  }
  // Only a topic that begins with "$share/" is a shared subscription. "$shared//x" and a bare
  // "$share" are ordinary filters, so the empty level and the missing group do not matter in them.
  s = read({"--topic", "$share/g/a/#", "--topic", "$shared//x", "--topic", "$share"}, &err);
  ASSERT_TRUE(s) << err;

  // Counts and QoS values are plain digits: a sign, a fraction or the leading zero of "01" is
  // refused. A duration needs a unit except for "0", which parses and then fails for not being
  // above 0, whereas "30" fails in the parser.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } rows[] = {
      {{"--count", "0"}, "--count \"0\": not a whole number above 0"},
      {{"--count", "-1"}, "--count \"-1\": not a whole number above 0"},
      {{"--count", "+2"}, "--count \"+2\": not a whole number above 0"},
      {{"--count", "2.5"}, "--count \"2.5\": not a whole number above 0"},
      {{"--count", "two"}, "--count \"two\": not a whole number above 0"},
      {{"--count", ""}, "--count \"\": not a whole number above 0"},
      {{"--count", "18446744073709551616"},
       "--count \"18446744073709551616\": not a whole number above 0"},
      {{"--timeout", "5x"}, "--timeout: time: unknown unit \"x\" in duration \"5x\""},
      {{"--timeout", "30"}, "--timeout: time: missing unit in duration \"30\""},
      {{"--timeout", ""}, "--timeout: time: invalid duration \"\""},
      {{"--timeout", "0"}, "--timeout \"0\": not above 0"},
      {{"--timeout", "-1s"}, "--timeout \"-1s\": not above 0"},
      {{"--qos", "3"}, "--qos \"3\": not 0, 1 or 2"},
      {{"--qos", "-1"}, "--qos \"-1\": not 0, 1 or 2"},
      {{"--qos", "01"}, "--qos \"01\": not 0, 1 or 2"},
      {{"--qos", ""}, "--qos \"\": not 0, 1 or 2"},
      {{"--topic", "$share//a/b"},
       "--topic: invalid shared subscription \"$share//a/b\": the group name is empty"},
      {{"--topic", "a", "--topic", "$share/g"},
       "--topic: invalid shared subscription \"$share/g\": no topic filter after the group"},
      {{"--topic", "$share/g/"},
       "--topic: invalid shared subscription \"$share/g/\": no topic filter after the group"},
      {{"--topic", "$share/+/a"},
       "--topic: invalid shared subscription \"$share/+/a\": \"+\" or \"#\" in the group name"},
      {{"--topic", "$share/g#/a"},
       "--topic: invalid shared subscription \"$share/g#/a\": \"+\" or \"#\" in the group name"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    EXPECT_FALSE(read(r.args, &err));
    EXPECT_EQ(err, r.error);
  }
}

// Collects the reads of names that no option defines while it lives, in place of the default
// handling, which only a build with assertions would notice.
class UndefinedReads {
 public:
  // Puts Record in place and keeps the handler it replaces, then empties the list, so that reads
  // noted by an earlier object do not count against this one.
  UndefinedReads() : previous_(cli::SetUndefinedOptionHandler(&Record)) { Names().clear(); }
  ~UndefinedReads() { cli::SetUndefinedOptionHandler(previous_); }
  // A copy would put the previous handler back a second time, possibly while the original still
  // collects.
  UndefinedReads(const UndefinedReads&) = delete;
  UndefinedReads& operator=(const UndefinedReads&) = delete;

  // "<command>: <name>" for each such read; the command is empty for the global context.
  static std::vector<std::string>& Names() {
    // Static because Record is a static function and has no object to write to. All objects share
    // the one list, and it is cleared only when the next object is made.
    static std::vector<std::string> names;
    return names;
  }

 private:
  static void Record(std::string_view command, std::string_view name) {
    Names().push_back(fmt::format("{}: {}", command, name));
  }

  // What the destructor puts back, so later tests get the handling they had before.
  cli::UndefinedOptionHandler previous_;
};

// The functions above read the options by name: a name misspelt there would read as an option
// not given, and its feature would silently stay off. Every option of every command is given
// here, so that each read runs, also those made only when an option is given; `password`
// and `password-file` exclude each other, so each is left out of one of two runs.
TEST(Options, EveryReadNamesADefinedOption) {
  using Reader = std::function<void(const cli::CliContext&)>;
  // The settings are thrown away, as only the reads matter. A new command needs an entry here, or
  // the assertion in the loop below fails with its name.
  const std::map<std::string, Reader> command_readers = {
      {"publish", [](const cli::CliContext& ctx) { (void)PublishSettingsFrom(ctx); }},
      {"subscribe", [](const cli::CliContext& ctx) { (void)SubscribeSettingsFrom(ctx); }},
      {"watch", [](const cli::CliContext& ctx) { (void)WatchSettingsFrom(ctx); }},
  };
  // Values that get each reader past the checks that would end it before its later reads; the
  // TLS files do not exist, which fails only after every option has been read.
  const std::filesystem::path password_file =
      std::filesystem::temp_directory_path() / ("zarn-pw-" + std::to_string(::getpid()));
  // Closed at the end of the statement, so the line is in the file before the first run reads it.
  std::ofstream(password_file) << "pw\n";
  const std::map<std::string, std::string> values = {
      {"broker", "ssl://broker.example"},
      {"count", "1"},
      {"timeout", "1s"},
      {"password-file", password_file.string()},
      {"max-message-size", "10MB"},
  };
  // Used only to list commands and options. WithContext builds its own table for each run, and the
  // index fits both because they come from the same function.
  const cli::AppDef def = BuildAppDef("v", testing::QuietLogger());
  // Makes an argument for each option in the list, except `left_out` and those with an action. An
  // empty `left_out` matches no named option and so leaves none out.
  const auto given = [&](const std::vector<cli::OptionDef>& options, std::string_view left_out) {
    std::vector<std::string> args;
    for (const cli::OptionDef& o : options) {
      // An option with an action of its own (--help-template) ends the run before the command.
      if (o.name == left_out || o.action) continue;
      if (o.kind == cli::OptionKind::kSwitch) {
        args.push_back("--" + o.name);
      } else {
        const auto v = values.find(o.name);
        // Name and value share one argument, so the value cannot be taken for an option or for the
        // command. Options missing from `values` get "x".
        args.push_back("--" + o.name + "=" + (v != values.end() ? v->second : "x"));
      }
    }
    return args;
  };

  for (std::size_t command = 0; command < def.commands.size(); ++command) {
    const cli::CommandDef& c = def.commands[command];
    const auto reader = command_readers.find(c.name);
    ASSERT_NE(reader, command_readers.end()) << "no reader for command " << c.name;
    for (const char* left_out : {"password", "password-file"}) {
      SCOPED_TRACE(c.name + " without --" + left_out);
      // The program's options come first, then the command name, then the command's own options.
      // Only the first group loses `left_out`.
      std::vector<std::string> args = given(def.options, left_out);
      args.push_back(c.name);
      const std::vector<std::string> own = given(c.options, "");
      args.insert(args.end(), own.begin(), own.end());

      // Made anew for each run and alive until the end of the loop body, so the list checked below
      // holds the reads of this run only.
      const UndefinedReads undefined;
      // Without this a refused command line would pass the test: no reader would run, and the list
      // of undefined names would stay empty.
      bool ran = false;
      WithContext(args, command, [&](const cli::CliContext& ctx) -> support::Error {
        ran = true;
        (void)VerbosityFrom(ctx);
        (void)BrokerSettingsFrom(ctx);
        (void)OutputStyleFrom(ctx);
        reader->second(ctx);
        return {};
      });
      EXPECT_TRUE(ran) << "the command line was refused: " << fmt::format("{}", args);
      // Compared with an empty list instead of asking for its size, so that a failure prints the
      // misspelt names with their commands.
      EXPECT_EQ(UndefinedReads::Names(), std::vector<std::string>{});
    }
  }
  std::filesystem::remove(password_file);
}

TEST(FormatJsonAsString, StyleAndTrailingLineFeeds) {
  const OutputStyle plain{false, false, false, false};
  const OutputStyle pretty{true, false, false, false};
  // All line feeds at the end are dropped, not just one; the next case shows that a carriage
  // return before them stays.
  EXPECT_EQ(formatJsonAsString(plain, "{\"a\":1}\n\n"), "{\"a\":1}");
  EXPECT_EQ(formatJsonAsString(plain, "x\r\n"), "x\r");
  // Objects are spread over lines with two spaces of indent, while this short array stays on one
  // line.
  EXPECT_EQ(formatJsonAsString(pretty, "{\"a\":[1,2]}"), "{\n  \"a\": [1, 2]\n}");
  // Text that is not JSON comes back unchanged apart from its trailing line feed, so asking for
  // the pretty style loses no message.
  EXPECT_EQ(formatJsonAsString(pretty, "not json\n"), "not json");
}

TEST(TopicValueJson, TopicAlwaysAStringValueRawOrString) {
  // kRaw puts the value in as it stands, so the result is JSON only if the value is. kString
  // quotes and escapes it, which suits any text. The quote in the topic is escaped here even
  // though the value is raw.
  EXPECT_EQ(TopicValueJson("a/\"b", "{\"x\":1}", ValueForm::kRaw),
            "{\"topic\":\"a/\\\"b\",\"value\":{\"x\":1}}");
  EXPECT_EQ(TopicValueJson("t", "say \"hi\"", ValueForm::kString),
            "{\"topic\":\"t\",\"value\":\"say \\\"hi\\\"\"}");
}

}  // namespace
}  // namespace app
