#include "internal/base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace davevizida::base {

// Headers -------------------------------------------------------------------

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // As textproto: a name with a byte outside the token set is left alone.
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  auto first =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::string(value));
    return;
  }
  first->second = std::string(value);
  entries_.erase(
      std::remove_if(first + 1, entries_.end(), [&](const auto& e) { return e.first == key; }),
      entries_.end());
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (k == key) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == key; });
}

// Readers and bodies ----------------------------------------------------------

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

// Reads shared bytes without copying them for each attempt.
class SharedBytesReader : public Reader {
 public:
  explicit SharedBytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

const Error ErrBodySent = New("request body was already sent and cannot be sent again");

}  // namespace

Body Body::Bytes(std::string data) {
  Body b;
  b.kind_ = Kind::kBytes;
  b.length_ = static_cast<int64_t>(data.size());
  b.bytes_ = std::make_shared<const std::string>(std::move(data));
  return b;
}

Body Body::Reopenable(std::function<Result<std::unique_ptr<Reader>>()> open, int64_t length) {
  Body b;
  b.kind_ = Kind::kReopenable;
  b.open_ = std::move(open);
  b.length_ = length < 0 ? -1 : length;
  return b;
}

Body Body::Stream(std::unique_ptr<Reader> reader, int64_t length) {
  Body b;
  b.kind_ = Kind::kStream;
  b.stream_ = std::make_shared<std::unique_ptr<Reader>>(std::move(reader));
  b.length_ = length < 0 ? -1 : length;
  return b;
}

Result<std::unique_ptr<Reader>> Body::Open() const {
  switch (kind_) {
    case Kind::kNone:
      return std::make_unique<StringReader>(std::string());
    case Kind::kBytes:
      return std::make_unique<SharedBytesReader>(bytes_);
    case Kind::kReopenable: {
      if (!open_) return Fail(New("request body has no source"));
      auto r = open_();
      if (!r) return r;
      if (!*r) return Fail(New("request body source gave no reader"));
      return r;
    }
    case Kind::kStream:
      if (!*stream_) return Fail(ErrBodySent);
      return std::move(*stream_);
  }
  return Fail(New("unknown request body"));
}

// Response helpers ------------------------------------------------------------

Result<std::string> Response::ReadAll(size_t limit) {
  auto tooLarge = [&] {
    Close();
    return Fail(Newf("answer body is larger than the limit of {} bytes", limit));
  };
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit) return tooLarge();
  std::string out;
  char buf[64 * 1024];
  // The declared length is the peer's word, not bytes that arrived: a
  // reservation beyond one read would let a single header claim the limit's
  // worth of memory. The string grows with what arrives.
  if (contentLength > 0) out.reserve(std::min(static_cast<size_t>(contentLength), sizeof buf));
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return tooLarge();
    out.append(buf, *n);
  }
}

namespace {

class ResponseBodyReader : public Reader {
 public:
  explicit ResponseBodyReader(Response* r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }

 private:
  Response* r_;
};

}  // namespace

std::unique_ptr<Reader> Response::BodyReader() {
  return std::make_unique<ResponseBodyReader>(this);
}

// Errors ----------------------------------------------------------------------

std::string RedactSecrets(std::string_view text, std::vector<std::string_view> secrets,
                          size_t keep) {
  // Every byte that some secret covers, found in the text as it came: a
  // secret that overlaps another, or lies inside one, is covered too, and
  // nothing can match inside the replacement.
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
      any = true;
    }
  }
  keep = std::min(keep, text.size());
  if (!any) return std::string(text.substr(0, keep));
  std::string out;
  for (size_t i = 0; i < keep;) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    out += kRedacted;
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find('/', hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out += url.substr(hostStart + at + 1);
  return out;
}

namespace {

// The operation as Go's *url.Error names it: "Get", "Post", "Delete".
std::string URLErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

}  // namespace

std::string TransportError::Text() const {
  return URLErrorOp(Method) + " " + Quote(URL) + ": " + Message;
}

std::vector<Error> TransportError::Unwrap() const {
  if (Cause) return {Cause};
  return {};
}

bool TransportError::Timeout() const {
  return CurlCode == CURLE_OPERATION_TIMEDOUT || base::Is(Cause, ErrDeadlineExceeded);
}

// The client ------------------------------------------------------------------

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the requests of one client share: the DNS cache and TLS sessions
// through a curl share object, and the connections through a pool of idle
// handle pairs. A multi handle keeps the connections of the transfers it
// drove, so a request that takes a pair back from the pool reuses them; curl
// does not support sharing the connection cache itself between threads that
// run transfers at once. It lives as long as the client or its last open
// answer.
class Share {
 public:
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  explicit Share(size_t idlePairs) : idlePairs_(idlePairs) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    // The easy handles refer to the share object: they go first.
    for (Handles& h : idle_) Destroy(h);
    curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

  // An idle pair, the most recently used first (its connections are the
  // warmest), or a new one.
  Handles Take() {
    {
      MutexLock lock(poolMu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }
  // Takes back a pair whose easy handle is no longer attached to its multi
  // handle. A pair whose transfer ended cleanly holds a live connection and
  // goes first in line; one whose transfer was cut short lost it and goes
  // last. Beyond the pool's size a pair is closed with its connections.
  void Give(Handles h, bool warm) {
    if (h.easy) curl_easy_reset(h.easy);
    if (!h.multi || !h.easy) {
      Destroy(h);
      return;
    }
    {
      MutexLock lock(poolMu_);
      if (idle_.size() < idlePairs_) {
        if (warm)
          idle_.push_back(h);
        else
          idle_.insert(idle_.begin(), h);
        return;
      }
    }
    Destroy(h);
  }

 private:
  // libcurl pairs these calls itself, out of the analysis' sight.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static void Destroy(Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    h = {};
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // Idle pairs kept, each with the connections it holds.
  const size_t idlePairs_;
  CURLSH* share_ = nullptr;
  std::array<Mutex, kLocks> mutexes_;  // one for each kind of data libcurl shares
  Mutex poolMu_;
  std::vector<Handles> idle_ GUARDED_BY(poolMu_);
};

// How much curl reads from the socket at once: a piece small enough to stay
// in the CPU cache on its way to the reader's buffer (larger pieces measured
// slower on loopback, see bench/bench_http_download.cpp).
constexpr long kReceiveBuffer = 64 * 1024;
// Idle connections one pooled multi handle keeps for reuse, over all hosts.
constexpr long kIdleConnections = 4;
// Idle handle pairs a client keeps by default, each with its connections.
constexpr size_t kIdlePairs = 32;
// The longest curl_multi_poll waits before the loop looks again; curl's own
// timers shorten it, and cancellation wakes it at once.
constexpr int kPollMillis = 1000;

// One request and its answer: the easy handle, the multi handle that drives
// it from the calling thread, and the body bytes received ahead of the
// reader.
class Transfer {
 public:
  Transfer(std::shared_ptr<Share> share, const ClientOptions& options, const Context& ctx,
           const Request& req)
      : share_(std::move(share)),
        ctx_(ctx),
        method_(req.method),
        redactedURL_(RedactURL(req.url)),
        limit_(std::max<size_t>(options.bufferLimit, 1)) {
    if (size_t q = req.url.find('?'); q != std::string::npos) {
      size_t end = req.url.find('#', q);
      query_ = req.url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
    }
  }

  ~Transfer() {
    // Unregister the wake-up before the multi handle it names goes away; the
    // callback's destructor waits for a running call to finish.
    wake_.reset();
    Detach();
    if (easy_ || multi_) share_->Give({multi_, easy_}, done_ && !err_);
    if (headerList_) curl_slist_free_all(headerList_);
  }

  Error Start(const ClientOptions& options, const Request& req);
  // Runs the transfer until the answer's status and headers are in.
  Error AwaitHeaders();
  Result<size_t> Read(char* buf, size_t n);
  // Ends the transfer; an unfinished one gives up its connection.
  void Close() {
    if (!done_) Finish(New("answer closed"));
  }

  int status = 0;
  std::string statusText;
  std::string proto;
  Headers header;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  static size_t OnRead(char* data, size_t size, size_t n, void* user);
  static int OnSeek(void* user, curl_off_t offset, int origin);
  static int OnPrereq(void* user, char* remoteIP, char* localIP, int remotePort, int localPort);

  Error Fail(std::string message, int code, Error cause = {}) const {
    if (!query_.empty()) {
      // curl's messages name hosts, not URLs; still, never let the query
      // through, whatever a future message says.
      std::string needle = "?" + query_;
      for (size_t p; (p = message.find(needle)) != std::string::npos;)
        message.erase(p, needle.size());
    }
    return MakeError<TransportError>(method_, redactedURL_, std::move(message), code,
                                     std::move(cause));
  }

  // One round: let curl work, then wait for the socket or a wake-up unless
  // `ready` holds or the transfer is over.
  template <class Ready>
  void Pump(Ready ready);
  void CollectDone();
  void Finish(Error err);
  void Detach() {
    if (attached_) {
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
  }
  void HeaderLine(std::string_view line);
  void RefuseRepeat();

  std::shared_ptr<Share> share_;
  Context ctx_;
  std::string method_;
  std::string redactedURL_;
  std::string query_;
  size_t limit_;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<Context::Callback> wake_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Whether the request may go again on a fresh connection when the kept
  // one it was sent on died before any answer; how often curl was about to
  // send it, and the failure behind a repeat that was refused.
  bool repeatable_ = false;
  int sends_ = 0;
  std::string repeatRefused_;

  // Request body.
  std::unique_ptr<Reader> upload_;
  int64_t uploadLength_ = -1;  // -1: chunked
  int64_t uploaded_ = 0;
  Error uploadErr_;

  // Answer.
  bool seenStatus_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool headersDone_ = false;
  bool done_ = false;
  Error err_;
  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
  // The caller's buffer while Read drives curl, so that most bytes are
  // copied once, straight into it.
  char* direct_ = nullptr;
  size_t directCap_ = 0;
  size_t directLen_ = 0;
};

Error Transfer::Start(const ClientOptions& options, const Request& req) {
  if (!IsToken(req.method)) return Fail("net/http: invalid method " + Quote(req.method), 0);
  for (const auto& [name, value] : req.header.Entries()) {
    if (!IsToken(name)) return Fail("net/http: invalid header field name " + Quote(name), 0);
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0')
        return Fail("net/http: invalid header field value for " + Quote(name), 0);
  }
  if (Error err = ctx_.Err()) return Fail(err.Text(), 0, err);

  Share::Handles handles = share_->Take();
  easy_ = handles.easy;
  multi_ = handles.multi;
  if (!easy_ || !multi_) return Fail("cannot set up a transfer", CURLE_OUT_OF_MEMORY);

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_->get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.noProxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (!options.unixSocket.empty())
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unixSocket.c_str());
  if (options.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  const std::string& m = req.method;
  bool sendsBody = !req.body.Empty() && req.body.Length() != 0;
  // As Go's transport: only a request that is safe to repeat may be sent
  // again, which curl does by itself when a reused connection dies before
  // any answer. Anything else returns that failure: a repeated sign-in,
  // refresh or upload could act twice on the server.
  repeatable_ =
      (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") && (!sendsBody || m == "HEAD");
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !sendsBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (sendsBody && m != "HEAD") {
    auto reader = req.body.Open();
    if (!reader) return Fail(reader.error().Text(), 0, reader.error());
    upload_ = std::move(*reader);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (req.body.Length() >= 0) {
      uploadLength_ = req.body.Length();
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.Length()));
    }
  }

  // The caller's headers as given; curl's own defaults that a Go client
  // would not send are switched off.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList_, line.c_str());
    if (next) headerList_ = next;
  };
  for (const auto& [name, value] : req.header.Entries()) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    // "Name;" is how curl is told to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.header.Has("Accept")) add("Accept:");
  if (!req.header.Has("Expect")) add("Expect:");
  if (!sendsBody && (m == "PUT" || m == "POST" || m == "PATCH")) add("Content-Length: 0");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    options.maxIdleConns > 0
                        ? std::min(kIdleConnections, static_cast<long>(options.maxIdleConns))
                        : kIdleConnections);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return Fail("cannot start a transfer", CURLE_FAILED_INIT);
  attached_ = true;
  CURLM* multi = multi_;
  wake_ = ctx_.AfterFunc([multi] { curl_multi_wakeup(multi); });
  return Error();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->HeaderLine(std::string_view(data, size * n));
  return size * n;
}

void Transfer::HeaderLine(std::string_view line) {
  // Trailers after a chunked body come through here too; they are ignored.
  if (headersDone_) return;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer before it is forgotten.
    std::string_view rest = TrimOWS(line);
    size_t sp = rest.find(' ');
    proto = std::string(rest.substr(0, sp));
    status = 0;
    statusText.clear();
    fields_.clear();
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      for (char c : code)
        if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
      if (sp2 != std::string_view::npos) statusText = std::string(rest.substr(sp2 + 1));
    }
    if (proto == "HTTP/2") proto = "HTTP/2.0";
    seenStatus_ = true;
    return;
  }
  if (!seenStatus_) return;
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers; a 1xx is followed by the real one.
    if (status >= 200 || status == 101) {
      for (auto& [name, value] : fields_) header.Add(name, value);
      headersDone_ = true;
    }
    fields_.clear();
    seenStatus_ = false;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    // An obsolete folded continuation of the previous field.
    fields_.back().second += " ";
    fields_.back().second += TrimOWS(line);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->direct_ ? t->directCap_ - t->directLen_ : 0;
  if (room == 0 && t->buf_.size() - t->off_ >= t->limit_) {
    // Full: curl keeps this piece and stops reading the socket until the
    // reader has taken what is buffered.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = std::min(room, len);
  if (k) {
    std::memcpy(t->direct_ + t->directLen_, data, k);
    t->directLen_ += k;
  }
  if (k < len) {
    // Drop what was read once it is half the buffer, so that the buffer
    // stays within about twice the limit.
    if (t->off_ > 0 && t->off_ * 2 >= t->buf_.size()) {
      t->buf_.erase(0, t->off_);
      t->off_ = 0;
    }
    t->buf_.append(data + k, len - k);
  }
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->upload_) return 0;
  size_t want = size * n;
  // curl sends whatever the reader gives: bytes past the declared length
  // would reach the server as the start of another request on the kept
  // connection, and a short body would leave it waiting for the rest.
  if (t->uploadLength_ >= 0)
    want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(want), t->uploadLength_ - t->uploaded_));
  auto lengthMismatch = [t](int64_t got) {
    t->uploadErr_ = Newf("http: ContentLength={} with Body length {}", t->uploadLength_, got);
    return CURL_READFUNC_ABORT;
  };
  if (want == 0 && t->uploadLength_ >= 0) {
    char extra;
    auto more = t->upload_->Read(&extra, 1);
    if (!more) {
      t->uploadErr_ = more.error();
      return CURL_READFUNC_ABORT;
    }
    if (*more > 0) return lengthMismatch(t->uploaded_ + static_cast<int64_t>(*more));
    return 0;
  }
  auto r = t->upload_->Read(data, want);
  if (!r) {
    t->uploadErr_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0 && t->uploadLength_ >= 0) return lengthMismatch(t->uploaded_);
  t->uploaded_ += static_cast<int64_t>(*r);
  if (t->uploadLength_ >= 0 && t->uploaded_ == t->uploadLength_) {
    // The declared end: a body with more to give is refused, as Go does.
    char extra;
    auto more = t->upload_->Read(&extra, 1);
    if (!more) {
      t->uploadErr_ = more.error();
      return CURL_READFUNC_ABORT;
    }
    if (*more > 0) return lengthMismatch(t->uploaded_ + static_cast<int64_t>(*more));
  }
  return *r;
}

int Transfer::OnSeek(void* user, curl_off_t offset, int origin) {
  // curl rewinds a body it has started to send only to send the request
  // again (redirects are not followed and no authentication scheme is set,
  // which would also rewind), and a request with a body is never repeated.
  auto* t = static_cast<Transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && t->uploaded_ == 0 && t->upload_) return CURL_SEEKFUNC_OK;
  t->RefuseRepeat();
  return CURL_SEEKFUNC_CANTSEEK;
}

int Transfer::OnPrereq(void* user, char*, char*, int, int) {
  // Called on a connection, fresh or reused, right before the request goes
  // out on it. A second call within one transfer is curl sending it again,
  // on a fresh connection, because the kept one died before any answer.
  auto* t = static_cast<Transfer*>(user);
  if (t->sends_++ == 0 || t->repeatable_) return CURL_PREREQFUNC_OK;
  t->RefuseRepeat();
  return CURL_PREREQFUNC_ABORT;
}

void Transfer::RefuseRepeat() {
  // curl leaves the failure it was recovering from in the error buffer, or
  // nothing when the server closed without a word.
  if (repeatRefused_.empty())
    repeatRefused_ = errbuf_[0] ? std::string(errbuf_) : "Empty reply from server";
}

void Transfer::Finish(Error err) {
  // Taking the handle out of its multi before the end closes the connection
  // instead of keeping a half-read one for the next request.
  Detach();
  done_ = true;
  err_ = std::move(err);
  paused_ = false;
}

void Transfer::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
    CURLcode code = msg->data.result;
    Error err;
    if (code != CURLE_OK) {
      if (!repeatRefused_.empty()) {
        err = Fail(repeatRefused_, code);
      } else if (uploadErr_ && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR ||
                                code == CURLE_SEND_FAIL_REWIND)) {
        err = Fail(uploadErr_.Text(), code, uploadErr_);
      } else {
        std::string message = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(code);
        err = Fail(std::move(message), code);
      }
    }
    Finish(std::move(err));
  }
}

template <class Ready>
void Transfer::Pump(Ready ready) {
  if (done_) return;
  if (Error err = ctx_.Err()) {
    Finish(Fail(err.Text(), 0, err));
    return;
  }
  int running = 0;
  curl_multi_perform(multi_, &running);
  CollectDone();
  if (done_ || ready()) return;
  curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  if (Error err = ctx_.Err()) Finish(Fail(err.Text(), 0, err));
}

Error Transfer::AwaitHeaders() {
  while (!headersDone_ && !done_) Pump([this] { return headersDone_; });
  if (headersDone_) return Error();
  if (err_) return err_;
  return Fail("connection closed before the answer's headers", CURLE_GOT_NOTHING);
}

Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (off_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - off_);
      std::memcpy(buf, buf_.data() + off_, k);
      off_ += k;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return k;
    }
    if (done_) {
      if (err_) return base::Fail(err_);
      return size_t{0};
    }
    direct_ = buf;
    directCap_ = n;
    directLen_ = 0;
    if (paused_) {
      // Everything buffered was taken: let curl hand over what it holds.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (directLen_ == 0) Pump([this] { return directLen_ > 0 || off_ < buf_.size(); });
    size_t got = directLen_;
    direct_ = nullptr;
    directCap_ = directLen_ = 0;
    if (got > 0) return got;
  }
}

class CurlResponse : public Response {
 public:
  explicit CurlResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  void Attach(std::unique_ptr<Transfer> t) { t_ = std::move(t); }
  ~CurlResponse() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return Fail(New("read on a closed answer"));
    return t_->Read(buf, n);
  }
  void Drain(size_t max) override {
    if (!t_) return;
    char buf[16 * 1024];
    while (max > 0) {
      auto n = t_->Read(buf, std::min(max, sizeof buf));
      if (!n || *n == 0) return;
      max -= *n;
    }
  }
  void Close() override {
    if (!t_) return;
    t_->Close();
    t_.reset();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

struct HttpClient::Impl {
  ClientOptions options;
  std::shared_ptr<Share> share;
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  // Each idle pair keeps the connections of the transfers it drove.
  size_t pairs = impl_->options.maxIdleConns > 0 ? impl_->options.maxIdleConns : kIdlePairs;
  impl_->share = std::make_shared<Share>(pairs);
}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<Response>> HttpClient::Do(const Context& ctx, const Request& req) {
  auto t = std::make_unique<Transfer>(impl_->share, impl_->options, ctx, req);
  if (Error err = t->Start(impl_->options, req)) return Fail(err);
  if (Error err = t->AwaitHeaders()) return Fail(err);
  auto resp = std::make_unique<CurlResponse>(nullptr);
  resp->status = t->status;
  resp->statusText = std::move(t->statusText);
  resp->proto = std::move(t->proto);
  resp->header = std::move(t->header);
  if (resp->status == 204 || resp->status == 304 || (resp->status >= 100 && resp->status < 200)) {
    resp->contentLength = 0;
  } else if (resp->header.Has("Content-Length") &&
             resp->header.Get("Transfer-Encoding").find("chunked") == std::string::npos) {
    std::string v = resp->header.Get("Content-Length");
    int64_t len = 0;
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      len = len * 10 + (c - '0');
    }
    if (ok) resp->contentLength = len;
  }
  resp->Attach(std::move(t));
  return resp;
}

}  // namespace davevizida::base
