// Real peers for the updater's tests: an Ed25519 release key made and used
// by the openssl command, and an HTTPS feed on loopback with a certificate
// for 127.0.0.1 from a test CA that openssl makes at test time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "internal/update/checker.h"

namespace davevizida::update::testing {

// Runs a shell command line; fails the test (and returns false) when it
// does not exit with 0.
bool Run(const std::string& command);

// A key pair made by `openssl genpkey -algorithm ed25519` in dir.
class ReleaseKey {
 public:
  explicit ReleaseKey(const std::string& dir);
  // The raw 32-byte public key (the end of the DER form openssl writes).
  const std::string& Public() const { return public_; }
  // The public key as standard Base64 (44 characters).
  std::string PublicBase64() const;
  // The signature of the exact bytes, made by `openssl pkeyutl -rawin`, as
  // `base64` prints it: lines of 76 characters, each ended by a newline.
  std::string Sign(const std::string& bytes) const;

 private:
  std::string dir_;
  std::string public_;
};

// A CA and a server certificate for IP:127.0.0.1, made once per process.
struct TlsFiles {
  std::string CA;    // PEM of the CA, for ClientOptions.caFile
  std::string Cert;  // server certificate
  std::string Key;   // its key
};
const TlsFiles& Tls();

// One canned answer of the feed.
struct Answer {
  int status = 200;
  std::string body;
  std::multimap<std::string, std::string> headers;
};

// A request as the feed saw it.
struct Seen {
  std::string path;
  std::string userAgent;
  std::string cacheControl;
};

// An HTTPS server on 127.0.0.1 answering GETs from a table of paths.
class HttpsFeed {
 public:
  HttpsFeed();
  ~HttpsFeed();
  HttpsFeed(const HttpsFeed&) = delete;
  HttpsFeed& operator=(const HttpsFeed&) = delete;

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Answer answer);
  std::vector<Seen> Requests();

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// The checker reading the feed below the path (e.g. "/Releases/DavevIzida"),
// trusting the test CA, with the key as its only release key.
void AimAt(Checker& checker, const HttpsFeed& feed, const std::string& path, const ReleaseKey& key);

}  // namespace davevizida::update::testing
