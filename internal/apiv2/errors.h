// The three kinds of failure that every caller of the account service tells
// apart, and the fixed errors of the sign-in chain.
//
//   if (auto* p = base::As<apiv2::Problem>(err)) ... p->Code ...
//   if (auto* u = base::As<apiv2::Unreachable>(err)) ... show u->Fallback ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::apiv2 {

// The service's own error record, from an answer that is not 2xx.
class Problem : public base::ErrorDetail {
 public:
  Problem() = default;
  Problem(int64_t status, std::string code, std::string title = "", std::string detail = "",
          std::string action = "")
      : Status(status),
        Code(std::move(code)),
        Title(std::move(title)),
        Detail(std::move(detail)),
        Action(std::move(action)) {}

  // Detail, else Title, else "Nimbo answered <status> (<code>)"; followed by
  // ". " and Action when there is one that the message does not hold yet.
  std::string Text() const override;

  int64_t Status = 0;  // always the HTTP status of the answer
  std::string Code;    // machine-readable: "invalid_credentials", "not_found", ...
  std::string Title;
  std::string Detail;
  std::string Action;  // what the user should do next
};

// No usable answer from the service. Fallback is the web dashboard's page
// where the user can do the same thing by hand. It wraps Err, so a Problem
// inside (code "unavailable") is still found by As and IsCode.
class Unreachable : public base::ErrorDetail {
 public:
  Unreachable(base::Error err, std::string fallback)
      : Err(std::move(err)), Fallback(std::move(fallback)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  base::Error Err;
  std::string Fallback;
};

// A check in the program itself refused the input; the text is the whole
// message and is shown to the user unchanged.
class InvalidInput : public base::ErrorDetail {
 public:
  explicit InvalidInput(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string Message;
};

base::Error MakeProblem(Problem problem);
base::Error MakeUnreachable(base::Error err, std::string fallback);
base::Error MakeInvalidInput(std::string message);

// Whether an ID cannot stand as one segment of a route: empty, or "." or
// "..", which a proxy that tidies paths would turn into the route above it
// (the one that acts on every item).
bool UnusableID(std::string_view id);

// Whether err is, or wraps, a Problem with this code.
bool IsCode(const base::Error& err, std::string_view code);
// IsCode(err, "terms_required"): the user must accept new terms first.
bool TermsRequired(const base::Error& err);

inline const base::Error ErrNotSignedIn =
    base::New("Nimbo Zovaz is not signed in; run `davevizida login` first");
inline const base::Error ErrNeedsTerminal = base::New(
    "this Nimbo account uses two-step sign-in; run the command in a terminal once to enter "
    "your code");

}  // namespace davevizida::apiv2
