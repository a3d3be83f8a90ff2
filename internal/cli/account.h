// The command line's ways to the account service: the unauthenticated
// client, the one builder of signed-in sessions, and the sign-up, password
// reset and terms commands.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/account.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiv2/client.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/prompter.h"

namespace davevizida::cli {

// The account service's client for calls without a sign-in; its address is
// DIROZOV_OZO_VUZ, else the settings' api_url, else the built-in one.
apiv2::Client apiClient();

// A new signed-in session for the saved account, asking p for a two-step
// code when the service wants one (p must outlive the session). Sends
// nothing while building.
base::Result<std::unique_ptr<apiv2::Session>> apiSession(const prompter& p);

std::function<base::Result<std::string>(const base::Context&)> mfaPrompt(const prompter& p);

base::Error runSignup(const base::Context& ctx, const apiv2::Client& client,
                      const std::string& email, const std::string& name, bool acceptTerms,
                      bool marketing, prompter& p, std::FILE* out);
base::Error runForgot(const base::Context& ctx, const apiv2::Client& client, std::string email,
                      prompter& p, std::FILE* out);
base::Error runTerms(const base::Context& ctx, apiv2::Session& session, bool accept, prompter& p,
                     std::FILE* out);

base::Error cmdSignup(const std::vector<std::string>& args);
base::Error cmdPassword(const std::vector<std::string>& args);
base::Error cmdTerms(const std::vector<std::string>& args);

}  // namespace davevizida::cli
