/*
 * Drives Session, and the Client beneath it, against a FakeService that records requests, keeps
 * accounts and can be told to misbehave. SessionTest wires the session's hooks to its own fields,
 * so a test sets up a saved token, a password or a clock reading and then calls Do, token or
 * Logout. Results are judged from both ends: the error the caller gets, and the requests and token
 * saves that led to it. AccountFormsTest covers the calls that need no signed-in session, and two
 * plain tests cover ValidateSignup and ThisDevice. Request counts run on until ClearRequests, so
 * the place of that call decides what a count covers.
 */
#include "internal/apiv2/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/account/fake_service.h"
#include "internal/version/version.h"

namespace davevizida::apiv2 {
namespace {

using testkit::account::Account;
using testkit::account::Call;
using testkit::account::FakeService;
using testkit::account::Fault;
using testkit::account::Reply;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ana@example.com";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kInstallID = "0123456789abcdef0123456789abcdef";

// With an empty mfaCode the account signs in by password alone. Adding a second account under the
// same e-mail makes the new settings count, which the two-step tests use to change the account
// SetUp added.
Account MakeAccount(std::string email, std::string password, std::string mfaCode = "",
                    std::vector<std::string> recoveryCodes = {}) {
  Account a;
  a.email = std::move(email);
  a.password = std::move(password);
  a.name = "Ana";
  a.mfaCode = std::move(mfaCode);
  a.recoveryCodes = std::move(recoveryCodes);
  return a;
}

// The hooks read the fixture's fields when they are called, not when they are set, so a test may
// change password, saved or elapsed after SetUp. They run on whichever thread calls the session,
// hence the fixture's own mutex around the strings and the atomic clock offset. That mutex is
// separate from the session's lock, which is already held when a hook runs.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AddAccount(MakeAccount(kEmail, kPassword));
    // The handler answers with the e-mail of the account that the access token belongs to, so
    // WhoAmI also proves that the request was made as the right user.
    fake.RouteSignedIn("GET", "/whoami", [](const Call&, Account& a) {
      return Reply::JSON(200, {{"email", a.email}});
    });
    session.Client = New(fake.BaseURL());
    session.Email = kEmail;
    session.Password = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu);
      return password;
    };
    session.Device = ThisDevice(kInstallID);
    session.LoadRefresh = [this] {
      std::lock_guard lock(mu);
      return saved;
    };
    // Keeps the latest value and the whole sequence. An empty string in saves records that the
    // session asked for the saved token to be forgotten.
    session.SaveRefresh = [this](const std::string& token) {
      std::lock_guard lock(mu);
      saved = token;
      saves.push_back(token);
    };
    // The session's time moves only when a test adds to elapsed, so expiry can be checked to the
    // second without waiting.
    session.Now = [this] { return start.Add(std::chrono::seconds(elapsed.load())); };
  }

  // One signed-in request through Session::Do. A base::Error is true when something failed, so
  // ASSERT_FALSE(WhoAmI()) demands success. The e-mail is compared only then, because the decoder
  // may not have run after a failure.
  base::Error WhoAmI() {
    std::string email;
    base::Error err = session.Do(ctx, "GET", "/whoami", std::nullopt, [&](const base::Json& j) {
      base::JsonReader r(j);
      r.Get("email", email);
      return r.Err();
    });
    if (!err) {
      EXPECT_EQ(email, kEmail);
    }
    return err;
  }
  // Counts what reached the service since the last ClearRequests, including calls made by clients
  // other than the fixture's session.
  size_t Logins() const { return fake.Count("POST", "/auth/login"); }
  size_t Refreshes() const { return fake.Count("POST", "/auth/refresh"); }
  std::string Saved() {
    std::lock_guard lock(mu);
    return saved;
  }
  std::vector<std::string> Saves() {
    std::lock_guard lock(mu);
    return saves;
  }

  // Members are destroyed in reverse order, so the session goes before the service it talks to.
  // The strings its hooks use are declared later and go first, so no thread may still be calling
  // the session when a test ends.
  FakeService fake;
  Session session;
  base::Context ctx;
  base::Time start = base::Time::Unix(1767225600, 0);
  std::atomic<int64_t> elapsed{0};  // seconds on the session's clock
  std::mutex mu;
  std::string password = kPassword;
  std::string saved;
  std::vector<std::string> saves;
};

// With no saved token the first call goes straight to the password, and the second finds the
// cached access token still valid. That gives one login for two requests, and a single save.
TEST_F(SessionTest, PasswordSignInSendsDeviceSavesRefreshAndReusesToken) {
  ASSERT_FALSE(WhoAmI());
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(Logins(), 1u);
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_EQ(fake.Count("GET", "/whoami"), 2u);

  auto sessions = fake.Sessions(kEmail);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Saved(), sessions[0].refreshToken);
  EXPECT_EQ(Saves().size(), 1u);
  EXPECT_EQ(sessions[0].device.installID, kInstallID);
  EXPECT_EQ(sessions[0].device.platform, "windows");
  EXPECT_EQ(sessions[0].device.appVersion, version::Version());

  // No refresh was tried, so the login is the very first request recorded.
  base::Json login = fake.Requests()[0].JSON();
  EXPECT_EQ(login["email"], kEmail);
  EXPECT_EQ(login["password"], kPassword);
  // Details that are not known must be left out of the body altogether, not sent as empty text.
  EXPECT_FALSE(login["device"].contains("model"));
  EXPECT_FALSE(login["device"].contains("os_version"));
}

// A token counts as usable while the clock is strictly before storing time plus lifetime minus 30
// seconds. With 900 seconds that limit is 870: at 869 the cached token is returned, at 870 it is
// renewed. No lifetime is treated as 900, so 869 and 871 fall on either side of the same limit.
// These sessions have no LoadRefresh or SaveRefresh, so the renewal uses the refresh token kept in
// memory.
TEST_F(SessionTest, TokenLifetime) {
  struct Case {
    int64_t expiresIn;  // 0: the service gives none
    int64_t later;      // seconds until the next call
    size_t refreshes;   // renewals that call causes
  } cases[] = {
      {0, 869, 0},
      {0, 871, 1},
      {900, 869, 0},
      {900, 870, 1},
      {20, 0, 1},  // expires 10 s before it was stored
      // A lifetime beyond what a duration holds is kept as long as it can be.
      {10'000'000'000, 3600, 0},
      {INT64_MAX, 3600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "expires_in " << c.expiresIn << ", after " << c.later);
    fake.SetAccessLifetime(c.expiresIn);
    // A new session for each case starts without a cached token. elapsed keeps growing over the
    // cases, but expiry is counted from the moment of storing, so only this case's later matters.
    Session s;
    s.Client = session.Client;
    s.Email = kEmail;
    s.Password = session.Password;
    s.Now = session.Now;
    ASSERT_TRUE(s.token(ctx));
    // Drops the first sign-in from the record, so that the counts below belong to the second token
    // call alone.
    fake.ClearRequests();
    elapsed += c.later;
    base::Result<std::string> t = s.token(ctx);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(Refreshes(), c.refreshes);
    EXPECT_EQ(Logins(), 0u);
  }
}

TEST_F(SessionTest, SavedRefreshTokenSignsInAndIsRotated) {
  std::string old = fake.IssueRefreshToken(kEmail);
  saved = old;
  // Without a password hook there is nothing to fall back on, so success can only come from the
  // saved refresh token.
  session.Password = nullptr;

  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(Logins(), 0u);
  // The service answers a refresh with a new refresh token, and store must pass it to SaveRefresh
  // at once, since the old one no longer works.
  EXPECT_NE(Saved(), old);
  EXPECT_FALSE(Saved().empty());

  // The old token is spent: the service refuses it from now on.
  base::Result<Tokens> again = New(fake.BaseURL()).RefreshTokens(ctx, old);
  ASSERT_FALSE(again);
  EXPECT_NE(base::As<Problem>(again.error()), nullptr);
}

// The refusal is a Problem, so token clears the refresh token in memory, saves "" and goes on to
// the password. The order of saves matters: first the forgetting, then the token from the new
// login.
TEST_F(SessionTest, RefusedRefreshTokenIsForgottenThenPasswordSignsIn) {
  saved = "rt_not_known_to_the_service";
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(Logins(), 1u);
  std::vector<std::string> s = Saves();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "");
  EXPECT_EQ(s[1], fake.Sessions(kEmail)[0].refreshToken);
}

// A broken connection says nothing about the token itself. The error is an Unreachable without a
// Problem in it, so token returns before it touches the refresh token or tries the password.
TEST_F(SessionTest, RefreshThatFailsOnTheWayKeepsTheTokenAndStops) {
  std::string token = fake.IssueRefreshToken(kEmail);
  saved = token;
  fake.Inject("POST", "/auth/refresh", Fault::Cut(0, 1));
  base::Error err = WhoAmI();
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_EQ(Logins(), 0u);
  EXPECT_TRUE(Saves().empty());

  // "unavailable" counts as a refusal, since it is the service's answer.
  fake.Inject("POST", "/auth/refresh",
              Fault::Answer(Reply::Problem(503, "unavailable", "Maintenance"), 1));
  // The refresh token from the first attempt is still in memory and is tried again. This time the
  // answer carries a Problem, so the token is forgotten and the password signs in, which is why
  // the first save is empty.
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(Logins(), 1u);
  EXPECT_EQ(Saves().front(), "");
}

// Each case ends the chain before a request is made. The sessions have no LoadRefresh, so they
// reach the password step directly, except the one without an account, which stops earlier. SameAs
// checks that the very same error object comes out, not one with equal text.
TEST_F(SessionTest, SignInRefusals) {
  base::Error hookErr = base::New("read saved password: keyring locked");
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
    base::Error want;  // by identity when set
  } cases[] = {
      {"no account", [](Session& s) { s.Email = ""; }, ErrNotSignedIn},
      {"no password hook", [](Session& s) { s.Password = nullptr; }, ErrNotSignedIn},
      {"empty password",
       [](Session& s) { s.Password = []() -> base::Result<std::string> { return ""; }; },
       ErrNotSignedIn},
      {"password hook fails",
       [&](Session& s) {
         s.Password = [&]() -> base::Result<std::string> { return base::Fail(hookErr); };
       },
       hookErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Client = session.Client;
    s.Email = kEmail;
    s.Password = session.Password;
    // Runs after the working defaults are set, so that each case breaks exactly one of them.
    c.setup(s);
    base::Error err = s.Do(ctx, "GET", "/whoami");
    EXPECT_TRUE(err.SameAs(c.want)) << err.Text();
  }
  EXPECT_EQ(fake.Requests().size(), 0u);
}

// The service's invalid_credentials is replaced by a Problem that names the account and the
// command to run. Its Detail is empty, so the text is built from the Title followed by the Action.
TEST_F(SessionTest, WrongSavedPasswordNamesTheAccount) {
  password = "not it";
  base::Error err = WhoAmI();
  const Problem* p = base::As<Problem>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Status, 401);
  EXPECT_EQ(p->Code, "invalid_credentials");
  EXPECT_EQ(p->Title, std::string("Nimbo did not accept the saved password for ") + kEmail);
  EXPECT_EQ(err.Text(), std::string("Nimbo did not accept the saved password for ") + kEmail +
                            ". Sign in again with `davevizida login`.");
  // Do returns as soon as token fails, so the request itself is never sent.
  EXPECT_EQ(fake.Count("GET", "/whoami"), 0u);
}

// The account is added again with a two-step code and one recovery code. The typed answers are
// used up in order, one for each prompt, over all three sessions of this test.
TEST_F(SessionTest, TwoStepSignIn) {
  fake.AddAccount(MakeAccount(kEmail, kPassword, "246810", {"rec-1111"}));
  std::vector<std::string> typed = {" 246810\n", "rec-1111", "rec-1111"};
  int prompts = 0;
  session.MFACode = [&](const base::Context&) -> base::Result<std::string> {
    return typed[prompts++];
  };
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(fake.Count("POST", "/auth/mfa"), 1u);
  // The login is the first request and the code the second. The code was typed as " 246810\n" and
  // must arrive without the space and the line break.
  EXPECT_EQ(fake.Requests()[1].JSON()["code"], "246810");
  EXPECT_FALSE(Saved().empty());

  // A recovery code works once.
  for (int i = 0; i < 2; ++i) {
    // A new session has no tokens and no LoadRefresh, so it must go through the password and the
    // prompt again. The first one spends the recovery code, and the second is refused the same
    // code.
    Session s;
    s.Client = session.Client;
    s.Email = kEmail;
    s.Password = session.Password;
    s.MFACode = session.MFACode;
    base::Error err = s.Do(ctx, "GET", "/whoami");
    if (i == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(IsCode(err, "mfa_invalid")) << err.Text();
      // A refused code is an answer from the service, so it must not be reported as the service
      // being out of reach.
      EXPECT_EQ(base::As<Unreachable>(err), nullptr);
    }
  }
  // One prompt for each sign-in. A refused code is not asked for again, because Do repeats only a
  // request that was sent and answered with 401, not a failed token call.
  EXPECT_EQ(prompts, 3);
}

// Tokens are stored only after the second step succeeds, so each WhoAmI here begins again with a
// password login and none of them leaves a saved token.
TEST_F(SessionTest, TwoStepSignInFailures) {
  fake.AddAccount(MakeAccount(kEmail, kPassword, "246810"));

  // No prompt: ends the chain and saves nothing.
  base::Error err = WhoAmI();
  EXPECT_TRUE(err.SameAs(ErrNeedsTerminal)) << err.Text();
  EXPECT_TRUE(Saves().empty());
  EXPECT_EQ(fake.Count("POST", "/auth/mfa"), 0u);

  // The prompt's own failure is passed on.
  base::Error noCode = base::New("no two-step sign-in code entered");
  session.MFACode = [&](const base::Context&) -> base::Result<std::string> {
    return base::Fail(noCode);
  };
  EXPECT_TRUE(WhoAmI().SameAs(noCode));

  session.MFACode = [](const base::Context&) -> base::Result<std::string> { return "000000"; };
  err = WhoAmI();
  const Problem* p = base::As<Problem>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Code, "mfa_invalid");
  EXPECT_EQ(p->Status, 401);
  EXPECT_TRUE(Saves().empty());
}

// A successful status is not enough: without an access token the login is an Unreachable that
// points to the start page, and the reason is kept in Err.
TEST_F(SessionTest, SignInAnswerWithoutAccessToken) {
  fake.Inject("POST", "/auth/login",
              Fault::Answer(Reply::JSON(200, {{"mfa_required", false}, {"tokens", {}}})));
  base::Error err = WhoAmI();
  const Unreachable* u = base::As<Unreachable>(err);
  ASSERT_NE(u, nullptr) << err.Text();
  EXPECT_EQ(u->Err.Text(), "sign-in returned no access token");
  EXPECT_EQ(u->Fallback, kStartPage);
}

// Here the session's clock stands still, so only the service's 401 shows that the cached token is
// spent. Do then clears it, and the next token call renews it through the refresh token.
TEST_F(SessionTest, RefusedTokenIsRenewedOnceAndRepeatedOnce) {
  ASSERT_FALSE(WhoAmI());
  fake.ClearRequests();

  // The service stops taking the token: one renewal, one repeat.
  fake.ExpireAccessTokens();
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(fake.Count("GET", "/whoami"), 2u);
  EXPECT_EQ(Refreshes(), 1u);

  // A second 401 is final.
  fake.ClearRequests();
  // The fault answers both attempts. The first 401 causes a renewal, and the second is returned as
  // it is, since attempt is then above zero.
  fake.Inject("GET", "/whoami", Fault::Answer(Reply::Problem(401, "token_expired", "Expired")));
  base::Error err = WhoAmI();
  EXPECT_TRUE(IsCode(err, "token_expired")) << err.Text();
  EXPECT_EQ(fake.Count("GET", "/whoami"), 2u);
  EXPECT_EQ(Refreshes(), 1u);
}

// These codes speak of a password or a two-step code, which a new access token would not change.
// Do returns the error from the first attempt and leaves the cached token in place, so the next
// code in the loop starts without a sign-in.
TEST_F(SessionTest, NeverRetriedCodesAreReturnedAtOnce) {
  ASSERT_FALSE(WhoAmI());
  for (const char* code :
       {"invalid_credentials", "password_invalid", "password_required", "mfa_invalid"}) {
    SCOPED_TRACE(code);
    fake.ClearRequests();
    // An injected fault stays in force until it is cleared, so the previous code would otherwise
    // still be set.
    fake.ClearFaults();
    fake.Inject("GET", "/whoami", Fault::Answer(Reply::Problem(401, code, "No")));
    base::Error err = WhoAmI();
    EXPECT_TRUE(IsCode(err, code));
    EXPECT_EQ(fake.Count("GET", "/whoami"), 1u);
    EXPECT_EQ(Refreshes() + Logins(), 0u);
  }
  // Another status with a retried code is not a reason to renew either.
  fake.ClearRequests();
  fake.ClearFaults();
  fake.Inject("GET", "/whoami", Fault::Answer(Reply::Problem(403, "token_expired", "No")));
  EXPECT_TRUE(IsCode(WhoAmI(), "token_expired"));
  EXPECT_EQ(fake.Count("GET", "/whoami"), 1u);
}

// Twenty callers find the token expired at once; the renewal is slow, so
// any caller that did not wait for it would renew as well.
TEST_F(SessionTest, ConcurrentCallersShareOneRenewal) {
  ASSERT_FALSE(WhoAmI());
  fake.Inject("POST", "/auth/refresh", Fault::Slow(100ms));

  // The two rounds reach the renewal by different paths. When the clock has passed the expiry,
  // callers wait on the session's lock inside token and then find the new access token. When the
  // service refuses the token, several callers may get a 401 with the old one, and Do clears the
  // cached token only if it is still the one that was refused, so a late caller does not throw
  // away the renewed one.
  struct Round {
    const char* name;
    std::function<void()> expire;
  } rounds[] = {
      {"expired on the session's clock", [this] { elapsed += 3600; }},
      {"refused by the service", [this] { fake.ExpireAccessTokens(); }},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    fake.ClearRequests();
    round.expire();
    // Sized before the threads start, so each thread writes to its own element and none of them
    // moves.
    std::vector<base::Error> errs(20);
    {
      // The jthreads join when this block ends, so all results are written before they are read
      // below.
      std::vector<std::jthread> callers;
      for (auto& e : errs) callers.emplace_back([&] { e = session.Do(ctx, "GET", "/whoami"); });
    }
    for (const base::Error& e : errs) EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(Logins(), 0u);
  }
}

TEST_F(SessionTest, OuterLockIsHeldAroundRenewalAndRereadsTheSavedToken) {
  ASSERT_FALSE(WhoAmI());
  // Another holder of the outer lock renews the session and saves the new
  // token; the one this session holds in memory is spent.
  Client other = New(fake.BaseURL());
  // This spends the refresh token that the session still holds in memory, so a renewal with that
  // one would be refused.
  base::Result<Tokens> renewed = other.RefreshTokens(ctx, Saved());
  ASSERT_TRUE(renewed);
  {
    std::lock_guard lock(mu);
    saved = renewed->RefreshToken;
  }
  int locks = 0, releases = 0;
  // The hook gives back the release as a function. Counting both sides shows that the lock is
  // taken once for the renewal and given back once.
  session.Lock = [&](const base::Context&) -> base::Result<std::function<void()>> {
    ++locks;
    return std::function<void()>([&] { ++releases; });
  };
  // With no password to fall back on, the call succeeds only if the saved token is read again once
  // the lock is held.
  session.Password = nullptr;
  elapsed += 3600;
  ASSERT_FALSE(WhoAmI());
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(fake.Sessions(kEmail)[0].revoked);

  base::Error busy = base::New("another sign-in is running");
  session.Lock = [&](const base::Context&) -> base::Result<std::function<void()>> {
    return base::Fail(busy);
  };
  elapsed += 3600;
  EXPECT_TRUE(WhoAmI().SameAs(busy));
  // Logout fails before it forgets anything, because the lock is taken ahead of the step that
  // clears the tokens. The user stays signed in and can try again.
  EXPECT_TRUE(session.Logout(ctx).SameAs(busy));
  EXPECT_FALSE(Saved().empty());
}

// Once the documents change, signed-in requests are refused until the new versions are accepted.
// AcceptTerms sends the versions the user was shown, not the newest ones, so a change made in
// between is noticed and not accepted unseen.
TEST_F(SessionTest, TermsMustBeAcceptedAgainAfterAChange) {
  ASSERT_FALSE(WhoAmI());
  testkit::account::Document terms = fake.Terms(), privacy = fake.Privacy();
  terms.version = "2026-06";
  privacy.version = "2026-06";
  fake.SetLegal(terms, privacy);

  base::Error err = WhoAmI();
  EXPECT_TRUE(TermsRequired(err)) << err.Text();

  base::Result<Legal> legal = session.Client.LegalDocuments(ctx);
  ASSERT_TRUE(legal) << legal.error().Text();
  EXPECT_EQ(legal->Terms.Version, "2026-06");
  EXPECT_EQ(legal->Privacy.URL, privacy.url);
  ASSERT_TRUE(legal->Terms.EffectiveAt.has_value());

  // Accepting what was shown, after the documents changed once more.
  Legal shown = *legal;
  terms.version = "2026-07";
  fake.SetLegal(terms, privacy);
  // The service answers 409. The session keeps its status and code but puts its own title and
  // action in place of the service's wording, with an empty Detail so that the title becomes the
  // text.
  err = session.AcceptTerms(ctx, shown);
  const Problem* p = base::As<Problem>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Status, 409);
  EXPECT_EQ(p->Code, "terms_changed");
  EXPECT_EQ(p->Title, "The Terms of Service or Privacy Policy changed just now");
  EXPECT_EQ(p->Detail, "");
  EXPECT_EQ(err.Text(),
            "The Terms of Service or Privacy Policy changed just now. Open them again and "
            "accept the new versions.");

  legal = session.Client.LegalDocuments(ctx);
  ASSERT_TRUE(legal);
  ASSERT_FALSE(session.AcceptTerms(ctx, *legal));
  EXPECT_EQ(fake.FindAccount(kEmail)->termsVersion, "2026-07");
  EXPECT_FALSE(WhoAmI());
}

// Both documents must be complete. In each round only one of them lacks its URL, and that alone
// makes the whole answer an Unreachable that points to the registration page.
TEST_F(SessionTest, IncompleteLegalDocumentsAreUnreachable) {
  for (const char* missing : {"terms", "privacy"}) {
    SCOPED_TRACE(missing);
    base::Json doc = {{"version", "1"}, {"title", "T"}, {"url", "https://x/"}};
    base::Json body = {{"terms", doc}, {"privacy", doc}};
    body[missing].erase("url");
    fake.ClearFaults();
    fake.Inject("GET", "/legal/documents", Fault::Answer(Reply::JSON(200, body)));
    base::Result<Legal> legal = session.Client.LegalDocuments(ctx);
    ASSERT_FALSE(legal);
    const Unreachable* u = base::As<Unreachable>(legal.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Err.Text(), "the Terms of Service and Privacy Policy are not available");
    EXPECT_EQ(u->Fallback, kRegisterPage);
  }
}

TEST_F(SessionTest, Logout) {
  ASSERT_FALSE(WhoAmI());
  // Leaves out the save made by the sign-in, so that the list shows only what Logout writes.
  saves.clear();
  ASSERT_FALSE(session.Logout(ctx));
  EXPECT_EQ(fake.Count("POST", "/auth/logout"), 1u);
  EXPECT_TRUE(fake.Sessions(kEmail)[0].revoked);
  EXPECT_EQ(Saves(), std::vector<std::string>{""});

  // Nothing is left to sign in with but the password.
  session.Password = nullptr;
  // The access token and the refresh token in memory are gone and LoadRefresh gives "", so the
  // chain ends at the unset password hook.
  EXPECT_TRUE(WhoAmI().SameAs(ErrNotSignedIn));
}

TEST_F(SessionTest, LogoutWithOnlyASavedRefreshToken) {
  // The reduced session of a sign-out: e-mail and saved token only.
  saved = fake.IssueRefreshToken(kEmail);
  // Without an access token, Logout first has to renew to get one to send with the logout request.
  // That makes one refresh followed by one logout.
  Session s;
  s.Client = session.Client;
  s.Email = kEmail;
  s.LoadRefresh = session.LoadRefresh;
  ASSERT_FALSE(s.Logout(ctx));
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(fake.Count("POST", "/auth/logout"), 1u);
  EXPECT_TRUE(fake.Sessions(kEmail)[0].revoked);
}

// A refusal from the service counts as a finished sign-out, because the session is over there
// already. A broken connection is an error, because the service may still hold the session. In
// both kinds of outcome the saved token is forgotten.
TEST_F(SessionTest, LogoutOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
    bool fails;
    size_t requests;
  } cases[] = {
      {"nothing to end", [](Session&) {}, false, 0},
      {"refresh token refused", [this](Session&) { saved = "rt_unknown"; }, false, 1},
      {"logout answered 401",
       [this](Session& s) {
         // A failed ASSERT leaves only this function, not the test, so the rest of the case would
         // still run.
         ASSERT_TRUE(s.token(ctx));
         fake.ExpireAccessTokens();
       },
       false, 1},
      {"refresh cut off",
       [this](Session&) {
         saved = fake.IssueRefreshToken(kEmail);
         fake.Inject("POST", "/auth/refresh", Fault::Cut(0, 1));
       },
       true, 1},
      {"logout cut off",
       [this](Session& s) {
         ASSERT_TRUE(s.token(ctx));
         fake.Inject("POST", "/auth/logout", Fault::Cut(0, 1));
       },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Client = session.Client;
    s.Email = kEmail;
    s.Password = session.Password;
    s.LoadRefresh = session.LoadRefresh;
    s.SaveRefresh = session.SaveRefresh;
    // The cases share the fixture's saved token and faults, so both are reset before setup
    // prepares its own.
    saved.clear();
    fake.ClearFaults();
    c.setup(s);
    // Must come after setup: two of the cases sign in there, and those requests and saves are not
    // part of the sign-out being counted.
    fake.ClearRequests();
    saves.clear();
    base::Error err = s.Logout(ctx);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (c.fails) {
      EXPECT_NE(base::As<Unreachable>(err), nullptr);
    }
    EXPECT_EQ(fake.Requests().size(), c.requests);
    // Exactly one save, and an empty one, even where nothing was saved or the request failed.
    // Logout writes it from a destructor, so all its later returns pass through it.
    EXPECT_EQ(Saves(), std::vector<std::string>{""});
  }
}

// The first rule that fails decides the message: name, e-mail, password length, confirmation, then
// agreement. The last case breaks all of them and must report the name. Lengths are counted in
// characters, so "Ō" is one and too short although it takes two bytes. Name and e-mail may have
// spaces around them, but the password is taken as typed, so " 123456 " has eight characters and
// passes.
TEST(ValidateSignupTest, ChecksInOrder) {
  struct Case {
    std::string name, email, password, confirmation;
    bool agreed;
    std::string want;  // "" for no error
  } cases[] = {
      {"Al", "a@b", "12345678", "12345678", true, ""},
      {"  Al  ", " a@b ", "12345678", "12345678", true, ""},
      {" A ", "a@b", "12345678", "12345678", true, "Enter your name."},
      {"Ō", "a@b", "12345678", "12345678", true, "Enter your name."},
      {"Al", "ab", "12345678", "12345678", true, "Enter a valid email address."},
      {"Al", "@b", "12345678", "12345678", true, "Enter a valid email address."},
      {"Al", "a@", "12345678", "12345678", true, "Enter a valid email address."},
      {"Al", "a @b", "12345678", "12345678", true, "Enter a valid email address."},
      {"Al", "a@b\tc", "12345678", "12345678", true, "Enter a valid email address."},
      {"Al", "a@b", "1234567", "1234567", true, "Choose a password of at least 8 characters."},
      // Seven characters in more than eight bytes.
      {"Al", "a@b", "ééééééé", "ééééééé", true, "Choose a password of at least 8 characters."},
      {"Al", "a@b", " 123456 ", " 123456 ", true, ""},
      {"Al", "a@b", "12345678", "12345679", true, "The two passwords don't match."},
      {"Al", "a@b", "12345678", "12345678", false,
       "To create an account, agree to the Terms of Service and Privacy Policy."},
      {"", "", "", "x", false, "Enter your name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.email + " / " + c.password);
    base::Error err = ValidateSignup(c.name, c.email, c.password, c.confirmation, c.agreed);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // ASSERT, not EXPECT, although it ends the whole loop: a null here would mean that the error
    // is missing or of another kind.
    ASSERT_NE(base::As<InvalidInput>(err), nullptr);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// The name depends on the computer, so it is only required to be there. Comparing the complete
// JSON text also shows that no other fields, such as an unknown model, are sent.
TEST(ThisDeviceTest, DescribesThisComputer) {
  DeviceInfo d = ThisDevice(kInstallID);
  EXPECT_EQ(d.InstallID, kInstallID);
  EXPECT_FALSE(d.Name.empty());
  EXPECT_EQ(d.Platform, "windows");
  EXPECT_EQ(d.AppVersion, version::Version());
  EXPECT_EQ(base::Marshal(ToJSON(d)), base::Marshal({{"install_id", kInstallID},
                                                     {"name", d.Name},
                                                     {"platform", "windows"},
                                                     {"app_version", version::Version()}}));
}

// Uses a Client without a Session and starts with no account. The service must be declared before
// the client, whose initializer asks it for its address.
class AccountFormsTest : public ::testing::Test {
 protected:
  FakeService fake;
  Client client = New(fake.BaseURL());
  base::Context ctx;
};

TEST_F(AccountFormsTest, SignupConfirmationAndFirstSignIn) {
  base::Result<Legal> legal = client.LegalDocuments(ctx);
  ASSERT_TRUE(legal) << legal.error().Text();
  // The accepted versions come from the documents just fetched, as they would when a user has the
  // current texts on the screen.
  SignupRequest req{"new@example.com",    "long enough pw",       "Nia",
                    legal->Terms.Version, legal->Privacy.Version, true};
  ASSERT_FALSE(client.Signup(ctx, req));
  std::optional<Account> a = fake.FindAccount("new@example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Nia");
  EXPECT_TRUE(a->marketingOptIn);
  EXPECT_FALSE(a->confirmed);

  // Until the address is confirmed, signing in is refused.
  base::Result<LoginResult> r = client.Login(ctx, req.Email, req.Password, ThisDevice(kInstallID));
  EXPECT_TRUE(IsCode(r.error(), "email_unconfirmed"));
  ASSERT_FALSE(client.ResendConfirmation(ctx, req.Email));
  // The sign-up sent the first confirmation mail and the resend the second, so the new one is at
  // index 1.
  ASSERT_EQ(fake.Outbox().size(), 2u);
  EXPECT_EQ(fake.Outbox()[1].kind, "confirmation");

  fake.ConfirmEmail(req.Email);
  r = client.Login(ctx, req.Email, req.Password, ThisDevice(kInstallID));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->MFARequired);
  EXPECT_FALSE(r->Tokens.AccessToken.empty());
  EXPECT_EQ(r->Tokens.TokenType, "Bearer");
  EXPECT_EQ(r->Tokens.ExpiresIn, 900);

  // The same address again.
  base::Error err = client.Signup(ctx, req);
  EXPECT_TRUE(IsCode(err, "email_taken")) << err.Text();
  EXPECT_EQ(base::As<Problem>(err)->Status, 409);
}

// A service that quotes what it was sent: the password of a sign-up, the
// token of a signed-in call. Its texts reach error messages and logs with
// those replaced, and nothing else of them changes.
TEST_F(AccountFormsTest, SecretsTheServiceEchoesAreRedacted) {
  const std::string pw = "Pw-4711 x";
  // Takes the place of the normal sign-up answer and repeats the password in the title, the detail
  // and the action, so that each of these fields is checked for it.
  fake.Route("POST", "/account/signup", [](const testkit::account::Call& c) {
    std::string given = c.JSON().value("password", "");
    return Reply::Problem(422, "password_weak", "Weak password: " + given,
                          "password " + given + " too weak", "Pick one longer than " + given);
  });
  base::Error err = client.Signup(ctx, {"new@example.com", pw, "Nia", "t1", "p1", false});
  const Problem* p = base::As<Problem>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Code, "password_weak");
  EXPECT_EQ(p->Title, "Weak password: [redacted]");
  EXPECT_EQ(p->Detail, "password [redacted] too weak");
  EXPECT_EQ(p->Action, "Pick one longer than [redacted]");
  // A Detail that is not empty is used for the text in place of the Title, and the Action follows
  // it.
  EXPECT_EQ(err.Text(), "password [redacted] too weak. Pick one longer than [redacted]");

  // The token a request carries, and one the caller names beside it.
  fake.Route("GET", "/probe", [](const testkit::account::Call& c) {
    return Reply::Problem(403, "forbidden", "", c.Bearer() + " may not; nor may refresh-7");
  });
  // The last argument names further secrets that are not sent but may come back in the answer.
  // Logout passes its refresh token this way.
  err = client.send(ctx, "GET", "/probe", std::nullopt, nullptr, kStartPage, "acc-123",
                    {"refresh-7"});
  EXPECT_EQ(err.Text(), "[redacted] may not; nor may [redacted]");
}

TEST_F(AccountFormsTest, PasswordReset) {
  fake.AddAccount(MakeAccount(kEmail, kPassword));
  ASSERT_FALSE(client.ForgotPassword(ctx, kEmail));
  // An unknown address also succeeds, so the answer does not tell whether an account exists. Only
  // the mail count shows the difference.
  ASSERT_FALSE(client.ForgotPassword(ctx, "nobody@example.com"));
  ASSERT_EQ(fake.Outbox().size(), 1u);
  EXPECT_EQ(fake.Outbox()[0].kind, "password_reset");
  EXPECT_EQ(fake.Requests()[0].JSON(), base::Json({{"email", kEmail}}));
}

// Five kinds of trouble, from a broken connection to an empty body with status 200, must all come
// out as an Unreachable. Its Fallback is the web page where the user can finish the same task:
// registration, recovery or the start page.
TEST_F(AccountFormsTest, FallbackPages) {
  fake.Inject("", "/account/signup", Fault::Answer(Reply::Raw(502, "bad gateway")));
  fake.Inject("", "/account/password/forgot",
              Fault::Answer(Reply::Problem(503, "unavailable", "Maintenance")));
  fake.Inject("", "/account/confirmation/resend", Fault::Cut(0));
  fake.Inject("", "/legal/documents", Fault::Answer(Reply::Raw(200, "")));
  fake.Inject("", "/auth/login", Fault::Answer(Reply::Raw(500, "")));
  fake.Inject("", "/auth/mfa", Fault::Answer(Reply::Raw(500, "")));
  fake.Inject("", "/auth/refresh", Fault::Answer(Reply::Raw(500, "")));
  // The calls run while this table is being built, so the faults above have to be in place before
  // it.
  struct Case {
    const char* name;
    base::Error err;
    std::string fallback;
  } cases[] = {
      {"signup", client.Signup(ctx, {}), kRegisterPage},
      {"forgot", client.ForgotPassword(ctx, kEmail), kRecoveryPage},
      {"resend", client.ResendConfirmation(ctx, kEmail), kRegisterPage},
      {"legal", client.LegalDocuments(ctx).error(), kRegisterPage},
      {"login", client.Login(ctx, kEmail, kPassword, {}).error(), kStartPage},
      {"mfa", client.CompleteMFA(ctx, "mt", "1").error(), kStartPage},
      {"refresh", client.RefreshTokens(ctx, "rt").error(), kStartPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unreachable* u = base::As<Unreachable>(c.err);
    ASSERT_NE(u, nullptr) << c.err.Text();
    EXPECT_EQ(u->Fallback, c.fallback);
  }
}

// No failure of the sign-in chain shows a password, a token or a code.
TEST_F(SessionTest, SecretsStayOutOfErrorTexts) {
  fake.AddAccount(MakeAccount(kEmail, kPassword, "246810"));
  const std::string wrongPassword = "wrong password!";
  const std::string wrongCode = "135790";
  std::string refreshToken = fake.IssueRefreshToken(kEmail);
  // The order matters. The third case replaces refreshToken with one the service refuses, and it
  // stays so for the last case, which could otherwise sign in by refresh and never use the wrong
  // password.
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
  } cases[] = {
      {"refresh cut off", [&](Session&) { fake.Inject("POST", "/auth/refresh", Fault::Cut(0)); }},
      {"refresh too slow",
       [&](Session& s) {
         fake.Inject("POST", "/auth/refresh", Fault::Slow(10s));
         // Far shorter than the ten-second delay, so the client gives up while the answer is still
         // outstanding.
         s.Client.Timeout = 50ms;
       }},
      {"refresh refused, then a wrong two-step code", [&](Session&) { refreshToken = "rt_x"; }},
      {"wrong password",
       [&](Session& s) {
         s.Password = [&]() -> base::Result<std::string> { return wrongPassword; };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearFaults();
    Session s;
    s.Client = session.Client;
    s.Email = kEmail;
    s.Password = session.Password;
    s.MFACode = [&](const base::Context&) -> base::Result<std::string> { return wrongCode; };
    // Reads the variable at the time of the call, so a case can change the token in its setup.
    s.LoadRefresh = [&] { return refreshToken; };
    c.setup(s);
    base::Error err = s.Do(ctx, "GET", "/whoami");
    ASSERT_TRUE(err);
    // All four secrets are looked for in each case, whether or not that case got as far as using
    // them.
    for (const std::string& secret :
         {std::string(kPassword), wrongPassword, refreshToken, wrongCode}) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace davevizida::apiv2
