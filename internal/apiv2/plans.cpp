// Plans, web checkout, subscription and usage, with their texts.
#include "internal/apiv2/plans.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

constexpr std::array<std::string_view, 7> kUnits = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};

const std::map<std::string, std::string, std::less<>> kSubscriptionStates = {
    {"billing_retry", "Payment failed"}, {"on_hold", "Payment failed"}, {"paused", "Paused"},
    {"pending", "Payment pending"},      {"expired", "Expired"},        {"refunded", "Refunded"},
    {"revoked", "Access removed"},
};

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// "5 March 2027" in the computer's zone, English whatever the locale.
std::string Date(const base::Time& t) {
  base::Time local = t.Local();
  return fmt::format("{} {} {}", local.Day(), kMonths[local.Month() - 1], local.Year());
}

// A checkout page is opened in the user's browser: only https to a named
// host will do. libcurl's parser also takes "https:///x" as a URL of the
// host "x"; a browser (and Go's parser) sees no host there, so the authority
// must be written out.
bool UsableCheckoutURL(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0 ||
      colon + 3 >= url.size() ||
      std::string_view("/?#").find(url[colon + 3]) != std::string_view::npos)
    return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr)
      return std::string();
    std::string out(value);
    curl_free(value);
    return out;
  };
  return base::ToLower(part(CURLUPART_SCHEME)) == "https" && !part(CURLUPART_HOST).empty();
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Decided on the value as it will be shown, so that 999,950 bytes become
  // "1 MB" and never "1000 KB".
  while (unit <= 5 && std::round(value * 10) / 10 >= 1000) {
    value /= 1000;
    ++unit;
  }
  // The text rounds the exact value itself (a tie to the even digit), never
  // the value rounded above.
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + std::string(kUnits[unit]);
}

std::string Subscription::StatusText() const {
  if (Status == "free") return "Free plan";
  if (Status == "grace") {
    std::string text = "Payment problem: update your payment method";
    return GraceEndsAt ? text + " by " + Date(*GraceEndsAt) : text;
  }
  if (Status == "active") {
    if (RenewsAt) return "Renews on " + Date(*RenewsAt);
    if (ExpiresAt) return "Paid until " + Date(*ExpiresAt);
    return "Active";
  }
  if (Status == "cancelled")
    return ExpiresAt ? "Cancelled; paid until " + Date(*ExpiresAt) : "Cancelled";
  auto it = kSubscriptionStates.find(Status);
  std::string text = it != kSubscriptionStates.end() ? it->second : Status;
  if (DowngradeAt) text += "; becomes the free plan on " + Date(*DowngradeAt);
  return text;
}

std::string Subscription::SourceText() const {
  if (Source == "apple") return "App Store";
  if (Source == "google") return "Google Play";
  if (Source == "web") return std::string(kWebSiteName);
  return "";
}

base::Result<std::vector<Plan>> Client::Plans(const base::Context& ctx) const {
  std::vector<Plan> plans;
  Decoder decode = [&plans](const base::Json& j) {
    base::JsonReader r(j, "plans");
    r.GetList("plans", plans, [](const base::Json& v, Plan& p) { return FromJSON(v, p); });
    return r.Err();
  };
  if (base::Error err = doRequest(ctx, "GET", "/plans", std::nullopt, decode, kStartPage))
    return base::Fail(err);
  return plans;
}

base::Result<Checkout> Session::WebCheckout(const base::Context& ctx, std::string_view planID) {
  base::Json body = base::Json::object();
  if (!planID.empty()) body["plan_id"] = planID;
  Checkout checkout;
  if (base::Error err = Do(ctx, "POST", "/billing/web/checkout", body, Into(checkout)))
    return base::Fail(err);
  if (!UsableCheckoutURL(checkout.URL)) {
    return base::Fail(MakeUnreachable(
        base::New("checkout answered an unusable URL " + base::Quote(checkout.URL)), kStartPage));
  }
  return checkout;
}

base::Result<apiv2::Subscription> Session::Subscription(const base::Context& ctx) {
  apiv2::Subscription out;
  if (base::Error err = Do(ctx, "GET", "/billing/subscription", std::nullopt, Into(out)))
    return base::Fail(err);
  return out;
}

base::Result<apiv2::Usage> Session::Usage(const base::Context& ctx) {
  apiv2::Usage out;
  if (base::Error err = Do(ctx, "GET", "/account/usage", std::nullopt, Into(out)))
    return base::Fail(err);
  return out;
}

}  // namespace davevizida::apiv2
