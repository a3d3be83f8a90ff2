/*
 * Creates key material with the openssl command and serves canned answers over HTTPS on loopback,
 * so that a Checker can be run against them. Tls() makes the certificates on first use; HttpsFeed
 * loads the server's pair, and AimAt gives the client the matching CA. The request handler runs on
 * server threads while a test calls Set and Requests, so mu_ guards both the answer table and the
 * request log.
 */
#include "internal/update/testing/release_feed.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/crypto.h"

namespace davevizida::update::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Keeps spaces in a path from splitting the shell argument; the path itself must hold no single
// quote.
std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

}  // namespace

// The expectation is non-fatal: after a failure the caller goes on, and ReadAll gives an empty
// string for a file that was not made.
bool Run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

ReleaseKey::ReleaseKey(const std::string& dir) : dir_(dir) {
  const std::string key = dir_ + "/release.pem", der = dir_ + "/release.der";
  Run("openssl genpkey -algorithm ed25519 -out " + Quoted(key));
  Run("openssl pkey -in " + Quoted(key) + " -pubout -outform DER -out " + Quoted(der));
  const std::string d = ReadAll(der);
  // The DER form is 44 bytes, a 12-byte header and then the key, so this takes bytes 12 to 43.
  // With shorter output the subtraction would wrap around, so public_ stays empty instead.
  if (d.size() >= 32) public_ = d.substr(d.size() - 32);
}

std::string ReleaseKey::PublicBase64() const {
  return base::Base64Encode(public_);
}

// Each call overwrites the same two files in dir_, so calls that share a folder must not overlap.
std::string ReleaseKey::Sign(const std::string& bytes) const {
  // OpenSSL 3.0 signs raw input only from a regular file, not a pipe.
  const std::string in = dir_ + "/to-sign", out = dir_ + "/signature";
  WriteAll(in, bytes);
  Run("openssl pkeyutl -sign -rawin -inkey " + Quoted(dir_ + "/release.pem") + " -in " +
      Quoted(in) + " -out " + Quoted(out));
  const std::string b64 = base::Base64Encode(ReadAll(out));
  std::string wrapped;
  // A 64-byte signature gives 88 Base64 characters, hence one line of 76 and one of 12.
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\n";
  return wrapped;
}

namespace {

// The folder of the TLS files, removed when the process ends.
struct TlsFolder {
  std::string dir;
  TlsFiles files;
  ~TlsFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const TlsFiles& Tls() {
  static const TlsFolder folder = [] {
    // The process id keeps test processes running side by side out of each other's folder.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("dz-update-tls-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    TlsFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    const std::string ext = dir + "/ext.cnf";
    WriteAll(ext, "subjectAltName=IP:127.0.0.1\n");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "'/CN=Update Test CA' -keyout " +
        Quoted(dir + "/ca.key") + " -out " + Quoted(f.CA));
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
        "-keyout " +
        Quoted(f.Key) + " -out " + Quoted(dir + "/server.csr"));
    Run("openssl x509 -req -days 2 -in " + Quoted(dir + "/server.csr") + " -CA " + Quoted(f.CA) +
        " -CAkey " + Quoted(dir + "/ca.key") + " -CAcreateserial -extfile " + Quoted(ext) +
        " -out " + Quoted(f.Cert));
    // Returned as a temporary, the object is built directly in the static; a destroyed copy would
    // delete the folder at once.
    return TlsFolder{dir, f};
  }();
  return folder.files;
}

HttpsFeed::HttpsFeed() : server_(Tls().Cert.c_str(), Tls().Key.c_str()) {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Stands for paths that were never Set; those requests are logged too.
    Answer answer{404, "not found", {}};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {req.path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
      if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, "application/octet-stream");
  });
  // Binding comes before the thread starts, so port_ is settled before URL() can be called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsFeed::~HttpsFeed() {
  // Stopping makes listen_after_bind return, which lets join finish before the members the handler
  // uses are destroyed.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsFeed::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::vector<Seen> HttpsFeed::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void AimAt(Checker& checker, const HttpsFeed& feed, const std::string& path,
           const ReleaseKey& key) {
  checker.FeedURL = feed.URL() + path;
  checker.Keys = {key.Public()};
  base::ClientOptions options;
  options.caFile = Tls().CA;
  checker.HTTP = std::make_shared<base::HttpClient>(options);
}

}  // namespace davevizida::update::testing
