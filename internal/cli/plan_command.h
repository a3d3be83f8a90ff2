// The plan command, and the wording of account failures that the plan,
// activity and badges commands share.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/plan_command.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::cli {

struct planOpts {
  bool json = false;
  bool upgrade = false;
  bool plans = false;
  bool noBrowser = false;
  bool wait = false;
  std::string planID;
  base::Duration waitFor{};  // 0: 30 minutes
  base::Duration poll{};     // 0: 5 s
};

// A refused upgrade or sign-in in words for the user; anything else as it
// came, so that the terms advice still finds its refusal.
base::Error planErr(const base::Error& err);

// The service's refusal with one of the codes, worded: the text, ": " and
// the refusal, which stays reachable; the first row that names its code
// wins. Any other error comes back as it is.
struct problemWording {
  std::initializer_list<std::string_view> codes;
  std::string_view text;
};
base::Error rewordProblem(const base::Error& err, std::initializer_list<problemWording> table);

base::Result<planOpts> parsePlanArgs(const std::vector<std::string>& args, std::FILE* errOut);

// Opens the address in the user's browser; the failure to start it.
base::Error OpenBrowser(const std::string& url);

base::Error runPlan(const base::Context& ctx, apiv2::Session& session, std::FILE* out,
                    const std::function<base::Error(const std::string&)>& openBrowser,
                    const planOpts& opts, base::Clock& clock = base::SystemClock());

base::Error cmdPlan(const std::vector<std::string>& args);

}  // namespace davevizida::cli
