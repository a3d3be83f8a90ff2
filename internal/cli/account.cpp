/*
 * Connects the command line to the account service: it builds a client that needs no sign-in,
 * builds signed-in sessions from saved settings and stored credentials, and carries out sign-up,
 * password reset and acceptance of the terms. Each command parses its flags, sets a deadline and
 * hands over to a run function that takes its client or session, prompter and output stream as
 * parameters. A session reaches the credential store and the prompter through callbacks, so both
 * must still exist whenever it signs in. Whether the prompter has a terminal decides between
 * asking a question and failing with a hint about the flag to use.
 */
#include "internal/cli/account.h"

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/records.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/flags.h"
#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/paths/paths.h"
#include "internal/update/checker.h"

namespace davevizida::cli {

namespace {

// Writes by length, so the text need not end in a null byte. The flush puts the text out before
// any question that follows, even when the stream is a fully buffered pipe.
void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Ignores case but does not trim: "YES" agrees, while "ye", an empty line or a "y" with a blank
// beside it does not.
bool agrees(std::string answer) {
  answer = base::ToLower(answer);
  return answer == "y" || answer == "yes";
}

constexpr std::string_view kAgreeQuestion = "Have you read them, and do you agree? [y/N] ";

}  // namespace

// Has no error to return: if the directories or the settings cannot be read, the caller still gets
// a client. apiSession treats the same failures as errors, because it cannot do without the saved
// email.
apiv2::Client apiClient() {
  auto dirs = paths::Default();
  if (!dirs) return apiv2::New(apiv2::BaseURL(""));
  // An unreadable settings file counts as empty here.
  auto loaded = config::Load(dirs->SettingsFile());
  std::string apiURL = loaded.err ? "" : loaded.value.APIURL;
  return apiv2::New(apiv2::BaseURL(apiURL));
}

std::function<base::Result<std::string>(const base::Context&)> mfaPrompt(const prompter& p) {
  const prompter* asker = &p;
  return [asker](const base::Context&) -> base::Result<std::string> {
    // Checked before anything is read, so a line waiting on piped input is neither used up nor
    // taken for a code.
    if (!asker->terminal) return base::Fail(apiv2::ErrNeedsTerminal);
    std::string code =
        const_cast<prompter*>(asker)->line("Two-step sign-in code (or a recovery code): ");
    if (code.empty()) return base::Fail(base::New("no two-step sign-in code entered"));
    return code;
  };
}

// Reads the settings and opens the credential store at once, but looks up the password and the
// refresh token only when the session runs the matching callback. A missing password therefore
// shows up at sign-in, not here.
base::Result<std::unique_ptr<apiv2::Session>> apiSession(const prompter& p) {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  auto loaded = config::Load(dirs->SettingsFile());
  if (loaded.err) return base::Fail(loaded.err);
  const config::Settings& settings = loaded.value;
  if (settings.Email.empty()) return base::Fail(apiv2::ErrNotSignedIn);

  // Shared by the three callbacks below, which keep the store open for as long as the session
  // holds them.
  std::shared_ptr<creds::Store> store =
      creds::Open(settings.CredentialStore, dirs->CredentialsFile());
  // The callbacks capture their own copies of these strings, since the settings they come from are
  // gone once this function returns.
  std::string email = settings.Email;
  std::string refreshKey = creds::RefreshTokenKey(email);
  // Without an install ID the device is sent without one.
  std::string installID = update::InstallID(dirs->Config).value_or("");

  auto session = std::make_unique<apiv2::Session>();
  session->Client = apiv2::New(apiv2::BaseURL(settings.APIURL));
  session->Email = email;
  session->Device = apiv2::ThisDevice(installID);
  session->Password = [store, email]() -> base::Result<std::string> {
    auto saved = store->Get(email);
    if (!saved) {
      // Only a password that was never saved counts as not signed in. Any other store failure
      // keeps its cause, so that a store that cannot be read is not mistaken for a missing
      // sign-in.
      if (base::Is(saved.error(), creds::ErrNoPassword)) return base::Fail(apiv2::ErrNotSignedIn);
      return base::Fail(base::Wrap(saved.error(), "read saved password"));
    }
    return *saved;
  };
  session->LoadRefresh = [store, refreshKey]() -> std::string {
    // A token that cannot be read counts as none: the password serves.
    return store->Get(refreshKey).value_or("");
  };
  // An empty token means there is nothing left to keep, so the entry is deleted rather than
  // overwritten with an empty value.
  session->SaveRefresh = [store, refreshKey](const std::string& token) {
    // A token that cannot be kept only costs a password sign-in next time.
    if (token.empty()) {
      base::Ignore(store->Delete(refreshKey));
    } else {
      base::Ignore(store->Set(refreshKey, token));
    }
  };
  session->MFACode = mfaPrompt(p);
  return session;
}

base::Result<std::unique_ptr<apiv2::Session>> APISession() {
  // Static because the callback made by mfaPrompt keeps a pointer to it after this function has
  // returned; a plain local would leave that pointer dangling.
  static const prompter none;
  return apiSession(none);
}

// Fetches the documents before asking anything, so an unreachable service costs the user no
// typing. On piped input the lines are used up in the order name, email, password, with a value
// given as an argument taking no line.
base::Error runSignup(const base::Context& ctx, const apiv2::Client& client,
                      const std::string& email, const std::string& name, bool acceptTerms,
                      bool marketing, prompter& p, std::FILE* out) {
  auto legal = client.LegalDocuments(ctx);
  if (!legal) return legal.error();
  std::string theName = name.empty() ? p.line("Your name: ") : name;
  std::string theEmail = email.empty() ? p.line("Email: ") : email;
  auto password = p.password("Choose a password: ");
  if (!password) return password.error();
  // Without a terminal there is no second entry, so the password stands in as its own repeat and
  // the comparison in ValidateSignup has two equal values.
  std::string repeat = *password;
  if (p.terminal) {
    auto again = p.password("Repeat the password: ");
    if (!again) return again.error();
    repeat = *again;
  }
  // Printed even when acceptTerms is set, so the output shows which versions are being agreed to.
  print(out, fmt::format("Creating a Nimbo account means agreeing to:\n  {} (version {}): {}\n  {} "
                         "(version {}): {}\n",
                         legal->Terms.Title, legal->Terms.Version, legal->Terms.URL,
                         legal->Privacy.Title, legal->Privacy.Version, legal->Privacy.URL));
  bool agreed = acceptTerms;
  if (!agreed) {
    if (!p.terminal) {
      return base::New(
          "read the documents above, then run again with --accept-terms to agree to them");
    }
    agreed = agrees(p.line(kAgreeQuestion));
  }
  // Sees the name and email as typed, before the trimming below, and runs before the account
  // request is sent.
  if (auto err = apiv2::ValidateSignup(theName, theEmail, *password, repeat, agreed)) return err;
  apiv2::SignupRequest request;
  // Name and email lose their outer blanks, but the password is sent exactly as read, because
  // blanks can be part of it.
  request.Email = std::string(base::TrimSpace(theEmail));
  request.Password = *password;
  request.Name = std::string(base::TrimSpace(theName));
  // Both versions come from the same reply that was printed above, so the consent sent is for the
  // documents the user was shown.
  request.TermsVersion = legal->Terms.Version;
  request.PrivacyVersion = legal->Privacy.Version;
  request.MarketingOptIn = marketing;
  if (auto err = client.Signup(ctx, request)) return err;
  print(out, fmt::format("Account created. We sent a confirmation email to {}: open the link in it "
                         "(check your spam folder too),\nthen sign in with `davevizida login`.\n",
                         request.Email));
  return {};
}

base::Error runForgot(const base::Context& ctx, const apiv2::Client& client, std::string email,
                      prompter& p, std::FILE* out) {
  if (email.empty()) email = p.line("Email: ");
  // Trimmed before the check, so the address that is checked, sent and printed is the same one.
  // The check looks only for an "@".
  email = std::string(base::TrimSpace(email));
  if (email.find('@') == std::string::npos) {
    return apiv2::MakeInvalidInput("Enter a valid email address.");
  }
  if (auto err = client.ForgotPassword(ctx, email)) return err;
  print(out, fmt::format("If {} has a Nimbo account, we've emailed it a link to choose a new "
                         "password.\nCheck your inbox (and spam folder); the link works for 24 "
                         "hours.\n",
                         email));
  return {};
}

// Prints both documents with any summary of changes, then passes that same reply to AcceptTerms,
// so what is accepted is what was shown. Declining returns an error, which makes the command fail
// instead of looking like a success.
base::Error runTerms(const base::Context& ctx, apiv2::Session& session, bool accept, prompter& p,
                     std::FILE* out) {
  auto legal = session.Client.LegalDocuments(ctx);
  if (!legal) return legal.error();
  for (const apiv2::Document* doc : {&legal->Terms, &legal->Privacy}) {
    print(out, fmt::format("{} (version {}): {}\n", doc->Title, doc->Version, doc->URL));
    if (!doc->SummaryOfChanges.empty()) print(out, "  " + doc->SummaryOfChanges + "\n");
  }
  if (!accept) {
    if (!p.terminal) {
      return base::New("read the documents above, then run again with --accept to agree to them");
    }
    if (!agrees(p.line(kAgreeQuestion))) return base::New("not accepted; nothing was changed");
  }
  if (auto err = session.AcceptTerms(ctx, *legal)) return err;
  print(out, "Accepted. Plans, search and links work now.\n");
  return {};
}

base::Error cmdSignup(const std::vector<std::string>& args) {
  FlagSet flags("signup", FlagSet::OnError::kExit);
  std::string* email = flags.String("email", "", "email address for the new account");
  std::string* name = flags.String("name", "", "your name");
  bool* passwordStdin =
      flags.Bool("password-stdin", false, "read the password from standard input (one line)");
  bool* acceptTerms =
      flags.Bool("accept-terms", false,
                 "you have read and agree to the Terms of Service and Privacy Policy shown");
  bool* marketing =
      flags.Bool("marketing", false, "receive occasional news and offers from Nimbo by email");
  if (auto err = flags.Parse(args)) return err;
  prompter p = stdPrompter();
  // With terminal cleared, runSignup cannot ask for agreement, so this form needs --accept-terms
  // even in a real console.
  if (*passwordStdin) {
    // One line of standard input; no repeat, no question. A console still
    // reads it unseen.
    p.terminal = false;
  }
  // The time limit starts before the first question, so time spent typing counts towards it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::Error err = runSignup(ctx, apiClient(), *email, *name, *acceptTerms, *marketing, p, stdout);
  cancel();
  return err;
}

base::Error cmdPassword(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "forgot") {
    return base::New("usage: nimbodrive password forgot [--email E]");
  }
  FlagSet flags("password forgot", FlagSet::OnError::kExit);
  std::string* email = flags.String("email", "", "the account's email address");
  // Skips the word "forgot", which the check above has proved to be there, so only what follows is
  // parsed as flags.
  if (auto err = flags.Parse({args.begin() + 1, args.end()})) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  prompter p = stdPrompter();
  base::Error err = runForgot(ctx, apiClient(), *email, p, stdout);
  cancel();
  return err;
}

namespace {

constexpr std::string_view kTermsUsage =
    "Usage:\n"
    "  nimbodrive terms              show Nimbo's Terms of Service and Privacy Policy and accept "
    "them\n"
    "  nimbodrive terms --accept     accept them without being asked (you have read them and "
    "agree)\n"
    "\n"
    "Nimbo asks every account to accept the current versions once before it shows\n"
    "plans, searches or makes links. Your drive itself works either way.\n";

}  // namespace

base::Error cmdTerms(const std::vector<std::string>& args) {
  FlagSet flags("terms", FlagSet::OnError::kContinue);
  flags.Usage = [] { print(stderr, kTermsUsage); };
  bool* accept = flags.Bool("accept", false, "you have read and agree to the documents shown");
  if (auto err = flags.Parse(args)) {
    // Asking for help is a success, so the command ends without an error.
    if (base::Is(err, ErrHelp)) return {};
    return err;
  }
  if (!flags.Args().empty()) {
    return base::Newf("unexpected {}\n\n{}", base::Quote(flags.Args()[0]), kTermsUsage);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(600));
  // Declared before the session so that it is destroyed after it; the session's code callback
  // points at this object.
  prompter p = stdPrompter();
  auto session = apiSession(p);
  if (!session) {
    cancel();
    return session.error();
  }
  base::Error err = runTerms(ctx, **session, *accept, p, stdout);
  cancel();
  return err;
}

}  // namespace davevizida::cli
