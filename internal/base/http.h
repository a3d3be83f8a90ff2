// The HTTP client over libcurl.
//
// Behaves as the peers expect of a Go client, with the safety the object
// store needs: redirects are never followed (a 3xx is handed to the caller),
// bodies are not decompressed, TLS is verified, the request path is sent
// exactly as given (no "/../" folding), a PUT or POST without body sends
// "Content-Length: 0", and no "Expect: 100-continue" is sent. The answer's
// body is pulled by the caller as a stream, so a large download needs bounded
// memory. The context's cancellation and deadline abort a transfer at any
// point. Connections are kept and reused across requests of one client when
// the previous answer was read to its end. When a kept connection dies before
// any answer, only a request that is safe to repeat (GET, HEAD, OPTIONS,
// TRACE without a body) goes again on a fresh one, as with Go's transport;
// any other returns the failure, so a request never reaches a server twice
// without its caller knowing. A client can also dial an AF_UNIX socket, for
// the local control API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::base {

// Header fields, names compared without regard to case and stored in Go's
// canonical form ("content-type" becomes "Content-Type"), in insertion order.
class Headers {
 public:
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);  // replaces all
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// textproto.CanonicalMIMEHeaderKey.
std::string CanonicalHeaderKey(std::string_view name);

// A source of bytes read in order. Read fills up to n bytes and returns how
// many; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A Reader over bytes it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A request body.
class Body {
 public:
  // No body.
  Body() = default;
  // Bytes, sendable any number of times.
  static Body Bytes(std::string data);
  // A source that can be opened anew for each attempt, with its length
  // (-1 when unknown: sent chunked).
  static Body Reopenable(std::function<Result<std::unique_ptr<Reader>>()> open, int64_t length);
  // A one-shot stream with its length (-1: chunked). It can be sent once;
  // callers must not retry a request with such a body.
  static Body Stream(std::unique_ptr<Reader> reader, int64_t length);

  bool Empty() const { return kind_ == Kind::kNone; }
  // Whether the body can be sent again for a retry.
  bool Replayable() const { return kind_ != Kind::kStream; }
  int64_t Length() const { return length_; }

  // Opens the body for one attempt. A stream can be opened once.
  Result<std::unique_ptr<Reader>> Open() const;

 private:
  enum class Kind { kNone, kBytes, kReopenable, kStream };
  Kind kind_ = Kind::kNone;
  std::shared_ptr<const std::string> bytes_;
  std::function<Result<std::unique_ptr<Reader>>()> open_;
  std::shared_ptr<std::unique_ptr<Reader>> stream_;
  int64_t length_ = 0;
};

struct Request {
  std::string method = "GET";
  // The whole URL; its path is sent exactly as written. For an AF_UNIX
  // client only the path and query matter ("http://unix/v1/status").
  std::string url;
  // Sent as given (no default Accept or User-Agent is added). As in Go, a
  // Content-Length, Transfer-Encoding or Trailer set here is ignored: the
  // body decides them.
  Headers header;
  Body body;
};

// An answer. The body is read through Read until it returns 0; Close (or the
// destructor) ends the transfer. An answer read to its end gives its
// connection back for reuse.
class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string statusText;  // reason phrase as sent, may be empty
  std::string proto;       // "HTTP/1.1"
  Headers header;
  int64_t contentLength = -1;  // -1 when unknown

  // Reads up to n bytes of the body; 0 at its end. A failed or cancelled
  // transfer is an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads and discards up to max bytes, so that the connection can be
  // reused when the body was shorter.
  virtual void Drain(size_t max) = 0;
  virtual void Close() = 0;
  // The whole body; more than limit bytes is an error.
  Result<std::string> ReadAll(size_t limit);
  // A Reader over the body (the Response must outlive it).
  std::unique_ptr<Reader> BodyReader();
};

struct ClientOptions {
  // Dial this AF_UNIX socket instead of the URL's host.
  std::string unixSocket;
  // Limit on establishing a connection (0: libcurl's default).
  Duration connectTimeout{};
  // Extra CA bundle for TLS verification (tests); empty: the system's.
  std::string caFile;
  // Largest number of answer bytes buffered ahead of the reader.
  size_t bufferLimit = 1 << 20;
  // Never use a proxy, whatever http_proxy, HTTPS_PROXY or ALL_PROXY say
  // (a loopback peer whose credentials must not travel elsewhere).
  bool noProxy = false;
  // The most idle connections kept for reuse, for a client that talks to
  // one host (0: the default, some for every request running at once).
  size_t maxIdleConns = 0;
};

// The text of a transport failure never contains the URL's query (it may
// carry a password); a transport failure is a TransportError. When it was
// caused by the context ending (or by a failing request body), Cause holds
// that error, so that Is(err, ErrCanceled) and the like see through it.
class TransportError : public ErrorDetail {
 public:
  TransportError(std::string method, std::string url, std::string message, int curlCode,
                 Error cause = {})
      : Method(std::move(method)),
        URL(std::move(url)),
        Message(std::move(message)),
        CurlCode(curlCode),
        Cause(std::move(cause)) {}
  // `Get "https://host/path": message`, as Go's *url.Error, query removed.
  std::string Text() const override;
  std::vector<Error> Unwrap() const override;
  std::string Method;
  std::string URL;  // without query
  std::string Message;
  int CurlCode;  // 0 when curl did not report the failure
  Error Cause;
  // A curl time limit or the context's deadline ended the transfer.
  bool Timeout() const;
};

// The URL without its query, fragment and user:password@ part.
std::string RedactURL(std::string_view url);

// What a peer's answer holds once every secret of the request that drew it
// (a password, a token) is replaced by "[redacted]": a peer may quote what it
// was sent, and its text ends up in error messages and logs. Each run of
// text that secrets cover, overlapping ones together, becomes one
// "[redacted]"; empty secrets are skipped. Only the first keep bytes of the
// text are kept: what follows them serves to recognise a secret that this
// end would cut, so that no piece of it is left.
inline constexpr std::string_view kRedacted = "[redacted]";
std::string RedactSecrets(std::string_view text, std::vector<std::string_view> secrets,
                          size_t keep = std::string_view::npos);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the answer's status and headers are
  // in. A cancelled context gives its Err() (wrapped in the transport error
  // text); it also aborts a body being read later.
  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace davevizida::base
