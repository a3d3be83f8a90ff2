/*
 * Builds the user-facing texts of account-service failures and wraps each kind in a base::Error,
 * from which IsCode and other callers recover the concrete type with base::As.
 */
#include "internal/apiv2/errors.h"

#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::apiv2 {

std::string Problem::Text() const {
  std::string msg = !Detail.empty()  ? Detail
                    : !Title.empty() ? Title
                                     : fmt::format("Nimbo answered {} ({})", Status, Code);
  // An action the message already contains is not said twice. Trailing dots go before joining, so
  // "Wrong code." with the action "Try again" gives "Wrong code. Try again".
  if (Action.empty() || msg.find(Action) != std::string::npos) return msg;
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  return msg + ". " + Action;
}

std::string Unreachable::Text() const {
  return "Nimbo's account service can't be reached right now (" + Err.Text() +
         "). You can also do this on the Nimbo dashboard: " + Fallback;
}

base::Error MakeProblem(Problem problem) {
  return base::FromDetail(std::make_shared<const Problem>(std::move(problem)));
}

base::Error MakeUnreachable(base::Error err, std::string fallback) {
  return base::MakeError<Unreachable>(std::move(err), std::move(fallback));
}

base::Error MakeInvalidInput(std::string message) {
  return base::MakeError<InvalidInput>(std::move(message));
}

// Only a trimmed view is compared, so " .. " is refused like ".." while the caller's text keeps
// its spaces.
bool UnusableID(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  return trimmed.empty() || trimmed == "." || trimmed == "..";
}

bool IsCode(const base::Error& err, std::string_view code) {
  const Problem* p = base::As<Problem>(err);
  return p != nullptr && p->Code == code;
}

bool TermsRequired(const base::Error& err) {
  return IsCode(err, "terms_required");
}

}  // namespace davevizida::apiv2
