/*
 * Answers the two account requests from in-memory maps of accounts and issued tokens. Each request
 * enters through Serve, which records it, picks the route, applies a fault if one is set and
 * otherwise calls Tokens or Usage. A client first gets a token and then presents it for the usage
 * of the same e-mail. One mutex guards accounts, tokens, faults and recorded calls, as requests
 * arrive on server threads while the test changes the setup.
 */
#include "internal/testkit/legacy/fake_api.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/testkit/loopback_server.h"

namespace davevizida::testkit::legacy {

namespace {

constexpr std::string_view kBase = "/api";
constexpr std::string_view kUsagePrefix = "/users/usage/";

Reply JSONReply(int status, const nlohmann::ordered_json& body) {
  return Reply{status, body.dump(), "application/json"};
}

Reply Refused(const std::string& message) {
  return JSONReply(401, {{"error", message}});
}

}  // namespace

FakeAPI::FakeAPI() {
  server_ = std::make_unique<LoopbackServer>(
      "fake legacy API",
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

FakeAPI::~FakeAPI() {
  // Stops the server and joins its threads while the mutex and maps that Serve uses still exist.
  server_.reset();
}

std::string FakeAPI::BaseURL() const {
  return server_->URL() + std::string(kBase);
}

void FakeAPI::AddAccount(const std::string& email, const std::string& password,
                         const std::string& quotaJSON) {
  std::lock_guard lock(mu_);
  // Adding the same e-mail again replaces password and quota; tokens already issued stay valid.
  accounts_[email] = AccountRecord{password, quotaJSON};
}

void FakeAPI::SetFault(Route route, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[route] = std::move(fault);
}

void FakeAPI::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Call> FakeAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Runs with mu_ held by Serve, as does Usage, so neither may lock it.
Reply FakeAPI::Tokens(const Call& call) {
  if (call.method != "POST") return JSONReply(405, {{"error", "method not allowed"}});
  auto it = accounts_.find(call.Query("email"));
  if (it == accounts_.end() || it->second.password != call.Query("password"))
    return Refused("invalid email or password");
  // Each login gets a new token, starting at "legacy-token-1", and earlier ones keep working.
  std::string token = "legacy-token-" + std::to_string(++issued_);
  tokens_[token] = it->first;
  return JSONReply(200, {{"token", token}});
}

Reply FakeAPI::Usage(const Call& call) {
  if (call.method != "GET") return JSONReply(405, {{"error", "method not allowed"}});
  std::string email =
      httplib::detail::decode_url(call.path.substr(kUsagePrefix.size()), /*convert_plus=*/false);
  auto account = accounts_.find(email);
  if (account == accounts_.end()) return JSONReply(404, {{"error", "no such user"}});
  auto owner = tokens_.find(call.Header("Token"));
  // A valid token of another account is refused as well. An unknown e-mail has already been
  // answered 404, whatever the token.
  if (owner == tokens_.end() || owner->second != email) return Refused("invalid token");
  // The quota is spliced in as given, so that a test controls its exact
  // JSON text (numbers in any notation, odd types, null).
  std::string body = nlohmann::ordered_json{{"email", email}, {"used", 0}}.dump();
  if (!account->second.quotaJSON.empty()) {
    // Drops the closing brace so that the member can be appended: {"email":"a","used":0} with
    // quota 500 becomes {"email":"a","used":0,"quota":500}.
    body.pop_back();
    body += ",\"quota\":" + account->second.quotaJSON + "}";
  }
  return Reply{200, body, "application/json"};
}

void FakeAPI::Serve(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.method = req.method;
  call.target = req.target;
  std::string rawPath = req.target;
  if (size_t q = rawPath.find('?'); q != std::string::npos) {
    call.query = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  // The slash is part of the test, so "/apiary" is not taken for a path below the base.
  bool underBase = rawPath.starts_with(std::string(kBase) + "/");
  call.path = underBase ? rawPath.substr(kBase.size()) : rawPath;
  for (const auto& [k, v] : req.headers) {
    call.header.Add(k, v);
    call.rawHeaders.emplace_back(k, v);
  }
  call.body = req.body;

  std::optional<Route> route;
  if (underBase && call.path == "/users/tokens") route = Route::kTokens;
  // Needs exactly one non-empty segment after the prefix. The path is still encoded here, so %2F
  // inside an e-mail does not count as a separator.
  if (underBase && call.path.starts_with(kUsagePrefix) && call.path.size() > kUsagePrefix.size() &&
      call.path.find('/', kUsagePrefix.size()) == std::string::npos)
    route = Route::kUsage;

  Reply reply;
  Fault fault;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (route) {
      auto f = faults_.find(*route);
      if (f != faults_.end() && f->second.times != 0) {
        // Counts down to 0, where the fault stays in the map but no longer applies; a negative
        // count never changes.
        if (f->second.times > 0) --f->second.times;
        fault = f->second;
      }
    }
    // A fault with only cutAfter leaves the route's own answer in place, to be cut below.
    if (fault.reply)
      reply = *fault.reply;
    else if (!route)
      reply = JSONReply(404, {{"error", "not found"}});
    else
      reply = *route == Route::kTokens ? Tokens(call) : Usage(call);
  }

  res.status = reply.status;
  if (fault.cutAfter >= 0) {
    // Shared with the content provider, which runs after Serve has returned.
    auto body = std::make_shared<std::string>(reply.body);
    size_t cut = static_cast<size_t>(fault.cutAfter);
    // At least one byte more than is sent has to be announced, or the cut would look like a
    // complete body: a 20-byte body cut after 20 is padded to 21.
    size_t announced = std::max(body->size(), cut + 1);
    body->resize(announced, ' ');
    res.set_content_provider(announced, reply.contentType,
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Returning false makes the server abandon the response once the
                               // allowed bytes are out.
                               if (offset >= cut) return false;
                               sink.write(body->data() + offset, std::min(length, cut - offset));
                               return true;
                             });
  } else if (!reply.body.empty()) {
    res.set_content(reply.body, reply.contentType);
  }
}

}  // namespace davevizida::testkit::legacy
