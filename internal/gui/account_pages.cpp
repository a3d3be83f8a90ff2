// The account pages without a session (creating an account, the
// confirmation e-mail again, a reset link) and the acceptance of new terms.
#include "internal/gui/account_pages.h"

#include <fmt/format.h>
#include <string.h>

#include "internal/agent/agent.h"
#include "internal/apiv2/client.h"
#include "internal/apiv2/errors.h"
#include "internal/apiv2/records.h"
#include "internal/apiv2/session.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/runtime.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// Time limits handed to inTask: the first for fetching the legal documents, the second for
// requests that send something.
constexpr base::Duration kLoadLimit = 30s;
constexpr base::Duration kSendLimit = 60s;

// Ends in a colon because errorArea::set shows the fallback link right below it.
const char* const kUnreachable =
    "Nimbo's account service can't be reached right now. Check your internet connection and try "
    "again, or use the Nimbo dashboard:";
const char* const kLoadingDocuments = "Loading the Terms of Service and Privacy Policy…";
const char* const kAgreeText = "I have read and agree to the Terms of Service and Privacy Policy";
const char* const kSampleEmail = "you@example.com";

// explicit_bzero is used because a compiler may drop a plain memset on memory that isn't read
// again. The bytes must be overwritten before clear(), which sets the size to 0 and would leave
// nothing to count.
void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string trimmed(const std::string& s) {
  return std::string(base::TrimSpace(s));
}

// The button comes without a handler; callers set OnTapped later, once they have the weak pointers
// that the handler needs.
std::shared_ptr<toolkit::Button> primary(std::string text) {
  auto b = toolkit::NewButton(std::move(text), nullptr);
  b->importance = toolkit::Importance::kHigh;
  return b;
}

}  // namespace

// Const because handlers capture the area by value and call it from lambdas that aren't mutable.
// The copies share the same widgets, so a text set through one of them shows on the page.
void errorArea::info(const std::string& text) const {
  label->importance = toolkit::Importance::kMedium;
  label->SetText(text);
  fallback->Hide();
}

// An unreachable service gets a fixed text and a link to the address carried by the error. Other
// errors go through friendly, and the link is hidden in case an earlier failure had shown it.
void errorArea::set(const base::Error& err) const {
  label->importance = toolkit::Importance::kDanger;
  if (const auto* unreachable = base::As<apiv2::Unreachable>(err)) {
    label->SetText(kUnreachable);
    fallback->SetText(unreachable->Fallback);
    fallback->SetURL(unreachable->Fallback);
    fallback->Show();
    return;
  }
  label->SetText(friendly(err));
  fallback->Hide();
}

errorArea newErrorArea(ui& u) {
  errorArea area;
  area.label = newWrapped("");
  area.fallback = toolkit::NewHyperlink("", "");
  // The handler is stored in the link itself, so a strong pointer would make the link own itself
  // and never be freed. The address is read at the tap, since errorArea::set changes it later.
  std::weak_ptr<toolkit::Hyperlink> link = area.fallback;
  area.fallback->OnTapped = [&u, link] {
    if (auto l = link.lock()) u.openURL(l->URL());
  };
  area.fallback->Hide();
  area.box = toolkit::NewVBox({area.label, area.fallback});
  return area;
}

// Returns the address unchanged, or an empty one with a warning in the log when its scheme is
// refused. pointLink turns an empty address into a link that does nothing, so the page still works
// without the document.
std::string mustURL(const logging::Logger& log, const std::string& address) {
  if (!refusedScheme(address)) return address;
  log.Warn("legal document link unusable", {{"url", address}});
  return "";
}

// Replaces the handler along with the address, so a link made with "" while the documents load can
// be pointed at the real one later. The handler keeps its own copy of the address.
void pointLink(ui& u, toolkit::Hyperlink& link, const std::string& address) {
  link.SetURL(address);
  link.OnTapped = [&u, address] {
    if (!address.empty()) u.openURL(address);
  };
}

std::shared_ptr<toolkit::Hyperlink> newLink(ui& u, std::string text, const std::string& address) {
  auto link = toolkit::NewHyperlink(std::move(text), "");
  pointLink(u, *link, address);
  return link;
}

std::shared_ptr<toolkit::Label> newHeading(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->style = toolkit::TextStyle::kBold;
  l->alignment = toolkit::Alignment::kCenter;
  return l;
}

std::shared_ptr<toolkit::Label> newWrapped(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

// Built anew for each request from the settings as they are then, so no client is kept with an old
// address.
apiv2::Client ui::api() {
  return apiv2::New(apiv2::BaseURL(rt->Agent->Settings().APIURL));
}

// Two tasks serve this page: one loads the legal documents as soon as it is built, the other sends
// the sign-up. Until the first succeeds the agree box stays disabled, and with it Create Account,
// because the request has to name the versions of the terms that were agreed to.
void ui::showSignup(const std::string& email) {
  // Written on the UI thread once the documents arrive, before the agree
  // box can be checked.
  struct documents {
    apiv2::Legal legal;
    bool loaded = false;
  };
  auto docs = std::make_shared<documents>();

  auto name = toolkit::NewEntry();
  name->placeholder = "Your name";
  auto emailField = toolkit::NewEntry();
  emailField->placeholder = kSampleEmail;
  emailField->SetText(email);
  auto password = toolkit::NewPasswordEntry();
  password->placeholder = "12+ characters, a number and a symbol";
  auto repeat = toolkit::NewPasswordEntry();

  auto termsLink = newLink(*this, "Terms of Service", "");
  auto privacyLink = newLink(*this, "Privacy Policy", "");
  auto legalRow = toolkit::NewHBox(
      {toolkit::NewLabel("Read:"), termsLink, toolkit::NewLabel("and"), privacyLink});
  legalRow->Hide();
  auto agree = toolkit::NewCheck(kAgreeText, nullptr);
  agree->Disable();
  auto news = toolkit::NewCheck("Email me news and offers from Nimbo (optional)", nullptr);
  errorArea area = newErrorArea(*this);
  area.info(kLoadingDocuments);
  auto create = primary("Create Account");
  create->Disable();
  auto back = toolkit::NewButton("Back to Sign In", [this] { showLogin(""); });

  // The widgets own their handlers, so the handlers hold the widgets weakly; strong pointers would
  // form cycles that keep a page alive after it is left.
  std::weak_ptr<toolkit::Button> weakCreate = create;
  agree->OnChanged = [weakCreate, docs](bool checked) {
    auto b = weakCreate.lock();
    if (!b) return;
    // Both conditions count: a checked box without loaded documents has no versions to agree to.
    if (checked && docs->loaded) {
      b->Enable();
    } else {
      b->Disable();
    }
  };
  repeat->OnSubmitted = [weakCreate](const std::string&) {
    if (auto b = weakCreate.lock()) b->Press();  // nothing while it is disabled
  };

  std::weak_ptr<toolkit::Entry> weakName = name, weakEmail = emailField, weakPassword = password,
                                weakRepeat = repeat;
  std::weak_ptr<toolkit::Check> weakAgree = agree, weakNews = news;
  create->OnTapped = [this, docs, area, weakCreate, weakName, weakEmail, weakPassword, weakRepeat,
                      weakAgree, weakNews] {
    auto button = weakCreate.lock();
    auto nameEntry = weakName.lock();
    auto emailEntry = weakEmail.lock();
    auto pass = weakPassword.lock();
    auto again = weakRepeat.lock();
    auto agreed = weakAgree.lock();
    auto optIn = weakNews.lock();
    if (!button || !nameEntry || !emailEntry || !pass || !again || !agreed || !optIn) return;
    // Checked before the button is disabled, so a mistake is shown without a request and the user
    // can correct it and press again. The agreement counts only once the documents are loaded.
    if (base::Error err = apiv2::ValidateSignup(nameEntry->Text(), emailEntry->Text(), pass->Text(),
                                                again->Text(), agreed->Checked() && docs->loaded)) {
      area.set(err);
      return;
    }
    // Keeps a second press, or Enter in the last field, from sending the same sign-up twice while
    // the first is under way.
    button->Disable();
    area.info("Creating your account…");
    // The task's own copy, wiped by it.
    auto request = std::make_shared<apiv2::SignupRequest>();
    request->Email = trimmed(emailEntry->Text());
    request->Password = pass->Text();
    request->Name = trimmed(nameEntry->Text());
    // Taken from the documents shown on this page, so the recorded agreement names the versions
    // that were offered to the user.
    request->TermsVersion = docs->legal.Terms.Version;
    request->PrivacyVersion = docs->legal.Privacy.Version;
    request->MarketingOptIn = optIn->Checked();
    std::string address = request->Email;
    // The work captures request as a shared pointer, so copies of the lambda refer to one password
    // and the wipe reaches it; captured by value, each copy would carry its own.
    inTask<base::Error>(
        *this, kSendLimit,
        [this, request](const base::Context& c) {
          base::Error err = api().Signup(c, *request);
          // Runs after success and failure alike. A retry builds a new request from the entries,
          // so nothing needs this copy any more.
          wipe(request->Password);
          return err;
        },
        [this, area, button, pass, again, address](const base::Error& err) {
          // The entries keep both passwords after a failure, so the user can press again without
          // retyping; they are wiped only after success, below.
          if (err) {
            area.set(err);
            button->Enable();
            return;
          }
          pass->Wipe();
          again->Wipe();
          // Whatever page is shown by now: the account exists.
          showCheckEmail(address);
        });
  };

  inTask<base::Result<apiv2::Legal>>(
      *this, kLoadLimit, [this](const base::Context& c) { return api().LegalDocuments(c); },
      [this, docs, area, termsLink, privacyLink, legalRow,
       agree](const base::Result<apiv2::Legal>& legal) {
        // After a failed load the agree box stays disabled, so Create Account does too, and the
        // error takes the place of the loading text.
        if (!legal) {
          area.set(legal.error());
          return;
        }
        // Stored before the agree box is enabled, since its handler and the sign-up read them from
        // docs.
        docs->legal = *legal;
        docs->loaded = true;
        termsLink->SetText(fmt::format("Terms of Service ({})", legal->Terms.Version));
        privacyLink->SetText(fmt::format("Privacy Policy ({})", legal->Privacy.Version));
        pointLink(*this, *termsLink, mustURL(logger(), legal->Terms.URL));
        pointLink(*this, *privacyLink, mustURL(logger(), legal->Privacy.URL));
        legalRow->Show();
        agree->Enable();
        area.info("");
      });

  present("Nimbo Zovaz — Create Account",
          toolkit::NewVBox({newHeading("Create your Nimbo account"),
                            toolkit::NewForm({{"Name", name},
                                              {"Email", emailField},
                                              {"Password", password},
                                              {"Repeat password", repeat}}),
                            legalRow, agree, news, area.box, create, back}),
          520);
  name->Focus();
}

void ui::showCheckEmail(const std::string& email) {
  errorArea area = newErrorArea(*this);
  auto signIn = primary("Sign In");
  signIn->OnTapped = [this, email] { showLoginAs(email, ""); };
  auto resend = toolkit::NewButton("Send the email again", nullptr);
  std::weak_ptr<toolkit::Button> weakResend = resend;
  // A failure enables the button again for another try; after success it stays disabled for as
  // long as this page is shown.
  resend->OnTapped = [this, email, area, weakResend] {
    auto button = weakResend.lock();
    if (!button) return;
    button->Disable();
    inTask<base::Error>(
        *this, kSendLimit,
        [this, email](const base::Context& c) { return api().ResendConfirmation(c, email); },
        [area, button](const base::Error& err) {
          if (err) {
            area.set(err);
            button->Enable();
            return;
          }
          // One resend per showing of the page.
          area.info("Sent. It can take a few minutes to arrive.");
        });
  };
  present("Nimbo Zovaz — Check Your Email",
          toolkit::NewVBox(
              {newHeading("Check your email"),
               newWrapped(fmt::format(
                   "We sent a confirmation email to {}.\n\nOpen the link in it to finish creating "
                   "your account (check your spam folder too), then sign in here.",
                   email)),
               area.box, signIn, resend}),
          460);
}

void ui::showForgot(const std::string& email) {
  auto emailField = toolkit::NewEntry();
  emailField->placeholder = kSampleEmail;
  emailField->SetText(email);
  errorArea area = newErrorArea(*this);
  auto send = primary("Email Me a Reset Link");
  std::weak_ptr<toolkit::Entry> weakEmail = emailField;
  // Takes the address as typed by now back to the sign-in page, not the one this page was opened
  // with.
  auto back = toolkit::NewButton("Back to Sign In", [this, weakEmail] {
    auto e = weakEmail.lock();
    showLoginAs(e ? trimmed(e->Text()) : "", "");
  });

  std::weak_ptr<toolkit::Button> weakSend = send;
  // One handler for the button and for Enter in the field, so both go through the same checks.
  auto sendLink = [this, area, weakEmail, weakSend] {
    auto e = weakEmail.lock();
    auto button = weakSend.lock();
    if (!e || !button) return;
    std::string address = trimmed(e->Text());
    if (address.find('@') == std::string::npos) {
      area.set(apiv2::MakeInvalidInput("Enter the email address of your Nimbo account."));
      return;
    }
    button->Disable();
    area.info("Sending…");
    inTask<base::Error>(
        *this, kSendLimit,
        [this, address](const base::Context& c) { return api().ForgotPassword(c, address); },
        [area, button, address](const base::Error& err) {
          // Enabled after success too, so another link can be requested from the same page, unlike
          // the resend button on the confirmation page.
          button->Enable();
          if (err) {
            area.set(err);
            return;
          }
          // The same words whether or not the address has an account.
          area.info(fmt::format(
              "If {} has a Nimbo account, we've emailed it a link to choose a new password. "
              "Check your inbox (and spam folder); the link works for 24 hours. Then sign in "
              "with the new password.",
              address));
        });
  };
  send->OnTapped = sendLink;
  // Enter sends even while the button is disabled.
  emailField->OnSubmitted = [sendLink](const std::string&) { sendLink(); };

  present("Nimbo Zovaz — Forgot Password",
          toolkit::NewVBox({newHeading("Forgot your password?"),
                            newWrapped("Enter your account's email address and we'll send you a "
                                       "link to choose a new password."),
                            toolkit::NewForm({{"Email", emailField}}), area.box, send, back}),
          460);
  emailField->Focus();
}

void ui::showTerms() {
  // There is no separate flag for loaded documents: an empty Terms.Version means that they haven't
  // arrived, and the agree handler tests for that.
  auto docs = std::make_shared<apiv2::Legal>();
  // Empty when the page is presented; the loading task adds the links and summaries to it later.
  auto documentsBox = toolkit::NewVBox({});
  auto agree = toolkit::NewCheck(kAgreeText, nullptr);
  agree->Disable();
  errorArea area = newErrorArea(*this);
  area.info(kLoadingDocuments);
  auto accept = primary("Accept");
  accept->Disable();
  auto back = toolkit::NewButton("Back to Settings", [this] { showSettings(); });

  std::weak_ptr<toolkit::Button> weakAccept = accept;
  agree->OnChanged = [weakAccept, docs](bool checked) {
    auto b = weakAccept.lock();
    if (!b) return;
    if (checked && !docs->Terms.Version.empty()) {
      b->Enable();
    } else {
      b->Disable();
    }
  };
  std::weak_ptr<toolkit::Check> weakAgree = agree;
  accept->OnTapped = [this, docs, area, weakAccept, weakAgree] {
    auto button = weakAccept.lock();
    auto box = weakAgree.lock();
    if (!button || !box) return;
    button->Disable();
    // The box is locked as well, because unchecking and checking it during the request would
    // enable Accept again and allow a second one.
    box->Disable();
    area.info("Saving…");
    inTask<base::Error>(
        *this, kSendLimit,
        [docs](const base::Context& c) -> base::Error {
          // Acceptance belongs to a signed-in account, so this uses a session and not the plain
          // client from api(). Failing to get one is returned like a failed request and shown in
          // the same place.
          auto session = cli::APISession();
          if (!session) return session.error();
          return (*session)->AcceptTerms(c, *docs);
        },
        [this, area, box](const base::Error& err) {
          if (err) {
            area.set(err);
            box->Enable();
            // Unchecked after a failure, so the user has to agree again; checking the box is what
            // enables Accept, which was disabled when the request began.
            box->SetChecked(false);
            return;
          }
          // Whatever page is shown by now.
          showSettings();
        });
  };

  inTask<base::Result<apiv2::Legal>>(
      *this, kLoadLimit, [this](const base::Context& c) { return api().LegalDocuments(c); },
      [this, docs, area, documentsBox, agree](const base::Result<apiv2::Legal>& legal) {
        if (!legal) {
          area.set(legal.error());
          return;
        }
        *docs = *legal;
        // The terms come first, then the privacy policy, each as a link with its title and
        // version. A summary of changes follows its own link when there is one.
        for (const apiv2::Document* d : {&legal->Terms, &legal->Privacy}) {
          documentsBox->Add(newLink(*this, fmt::format("{} ({})", d->Title, d->Version),
                                    mustURL(logger(), d->URL)));
          if (!d->SummaryOfChanges.empty()) documentsBox->Add(newWrapped(d->SummaryOfChanges));
        }
        // Comes after the links are in place, so the box can't be checked before there is
        // something to read.
        agree->Enable();
        area.info("");
      });

  present("Nimbo Zovaz — Terms",
          toolkit::NewVBox({newHeading("Nimbo's Terms of Service and Privacy Policy"), documentsBox,
                            agree, area.box, accept, back}),
          520);
}

}  // namespace davevizida::gui
