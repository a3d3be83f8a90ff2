/*
 * Fetches a channel's manifest and its signature, verifies the signature over the raw bytes, and
 * only then parses them and decides what to offer. CheckOffer leads the way: two capped downloads,
 * Verify, the product and channel check, the comparison with the stored issue time, then Decide.
 * NewChecker gathers the settings, the install ID and the blocked versions beforehand, and the
 * check itself only reads them. What one check leaves for the next is the issue time in StatePath.
 */
#include "internal/update/checker.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/update/health.h"
#include "internal/update/internal.h"
#include "internal/version/version.h"

namespace davevizida::update {
namespace {

// Both caps bound how much of an unverified answer is held in memory. A 64-byte signature takes 88
// characters of Base64, so 4096 leaves ample room for white space.
constexpr size_t kManifestCap = 1 << 20;
constexpr size_t kSignatureCap = 4096;

// Reads a JSON object into a map and stops at the first bad entry, naming its key in the error.
// The map is emptied first, and after an error it holds the entries read so far.
template <class Map, class Decode>
base::Error DecodeMap(const base::Json& j, Map& out, Decode decode) {
  if (!j.is_object()) return base::New("want object");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    typename Map::mapped_type value{};
    // As in Go, null keeps the key with an empty value, so {"windows-amd64":null} gives an entry
    // whose fields are all defaults.
    if (!it.value().is_null()) {
      if (base::Error err = decode(it.value(), value))
        return base::Wrapf(err, "{}: {}", base::Quote(it.key()), err);
    }
    out[it.key()] = std::move(value);
  }
  return base::Error();
}

// Up to cap bytes of the answer; the rest is cut off without error.
base::Result<std::string> ReadCapped(base::Response& resp, size_t cap) {
  std::string body;
  char buf[64 << 10];
  while (body.size() < cap) {
    // Asking for no more than the room left keeps the body from growing past cap, even on the last
    // read.
    base::Result<size_t> n = resp.Read(buf, std::min(sizeof buf, cap - body.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// One feed file: GET with the program's User-Agent and "no-cache", any
// status but 200 refused, the body cut at cap.
base::Result<std::string> Get(const Checker& c, const base::Context& ctx, const std::string& url,
                              size_t cap) {
  // The time limit covers the body as well, so cancel() may come only after the body is read. Each
  // call gets its own limit: with the default of 300 s, the two fetches of one check can take up
  // to 600 s together.
  auto [limited, cancel] = base::WithTimeout(ctx, c.Timeout);
  base::Headers header;
  header.Set("User-Agent", version::UserAgent());
  header.Set("Cache-Control", "no-cache");
  base::Result<Fetched> got = GetFollowing(limited, *c.HTTP, url, header);
  if (!got) {
    cancel();
    return base::Fail(got.error());
  }
  base::Response& resp = *got->Response;
  base::Result<std::string> body =
      resp.status == 200 ? ReadCapped(resp, cap)
                         : base::Fail(base::Newf("fetch {}: HTTP {}", url, resp.status));
  // A refused status and a failed read both come through here, because the result is held back
  // until the response is closed.
  resp.Close();
  cancel();
  return body;
}

// A missing, damaged or mistyped state file gives the default time, which counts as "nothing seen
// yet". A broken file therefore cannot stop updates, and the next accepted manifest replaces it.
base::Time LastIssued(const std::string& statePath) {
  base::Result<std::string> text = config::ReadFile(statePath);
  if (!text) return {};
  base::Result<base::Json> doc = base::ParseJson(*text);
  if (!doc) return {};
  base::Time issued;
  base::JsonReader r(*doc);
  r.Get("issued", issued);
  if (r.Err()) return {};
  return issued;
}

void SaveIssued(const std::string& statePath, const base::Time& issued) {
  base::Result<base::Json> t = base::TimeJson(issued);
  if (!t) return;
  base::Json doc = base::Json::object();
  doc["issued"] = *t;
  // The offer stands without the stored time: the next check only loses
  // its protection against an older replay.
  base::Ignore(config::WriteFileAtomic(statePath, base::Marshal(doc), 0600));
}

}  // namespace

// Records ---------------------------------------------------------------------

base::Json ToJSON(const Artifact& a) {
  base::Json j = base::Json::object();
  j["url"] = a.URL;
  j["sha256"] = a.SHA256;
  j["size"] = a.Size;
  j["kind"] = a.Kind;
  return j;
}

// The reader keeps its error until the end of the chain, so one check covers the four fields. A
// missing key is not an error and leaves its field as it was.
base::Error FromJSON(const base::Json& j, Artifact& a) {
  base::JsonReader r(j);
  r.Get("url", a.URL).Get("sha256", a.SHA256).Get("size", a.Size).Get("kind", a.Kind);
  return r.Err();
}

base::Result<base::Json> ToJSON(const Manifest& m) {
  base::Json j = base::Json::object();
  j["product"] = m.Product;
  j["channel"] = m.Channel;
  j["version"] = m.Version;
  base::Result<base::Json> issued = base::TimeJson(m.Issued);
  // The issue time is the one part that may not be expressible in JSON, hence the Result.
  if (!issued) return base::Fail(issued.error());
  j["issued"] = *issued;
  base::SetOmitEmpty(j, "notes", m.Notes);
  base::Json artifacts = base::Json::object();
  for (const auto& [key, a] : m.Artifacts) artifacts[key] = ToJSON(a);
  j["artifacts"] = std::move(artifacts);
  if (!m.Components.empty()) {
    base::Json components = base::Json::object();
    for (const auto& [key, v] : m.Components) components[key] = v;
    j["components"] = std::move(components);
  }
  // Tests for presence, not for the value: a rollout of 0 means nobody and has to be written,
  // while leaving the key out means everybody.
  if (m.Rollout) j["rollout"] = *m.Rollout;
  base::SetOmitEmpty(j, "rollout_salt", m.RolloutSalt);
  base::SetOmitEmpty(j, "rollback", m.Rollback);
  return j;
}

base::Error FromJSON(const base::Json& j, Manifest& m) {
  base::JsonReader r(j);
  // A local number is needed because it cannot tell a missing key from 0; Has decides that below.
  int64_t rollout = 0;
  r.Get("product", m.Product)
      .Get("channel", m.Channel)
      .Get("version", m.Version)
      .Get("issued", m.Issued)
      .Get("notes", m.Notes)
      .Get("artifacts", m.Artifacts,
           [](const base::Json& v, std::map<std::string, Artifact>& out) {
             return DecodeMap(v, out,
                              [](const base::Json& e, Artifact& a) { return FromJSON(e, a); });
           })
      .Get("components", m.Components,
           [](const base::Json& v, std::map<std::string, std::string>& out) {
             return DecodeMap(v, out, base::DecodeString);
           })
      .Get("rollout", rollout)
      .Get("rollout_salt", m.RolloutSalt)
      .Get("rollback", m.Rollback);
  if (base::Error err = r.Err()) return err;
  // Absent and null both leave m.Rollout untouched. Storing the local 0 for them would turn
  // "everybody" into "nobody".
  if (r.Has("rollout")) m.Rollout = rollout;
  return base::Error();
}

// Rollout ---------------------------------------------------------------------

int Manifest::RolloutPercent() const {
  // Clamped as a 64-bit number before the cast, so a huge value becomes 100 instead of wrapping:
  // 150 gives 100 and -5 gives 0.
  if (!Rollout) return 100;
  if (*Rollout < 0) return 0;
  if (*Rollout > 100) return 100;
  return static_cast<int>(*Rollout);
}

int Bucket(std::string_view salt, std::string_view installID) {
  std::string input(salt);
  // The zero byte marks where the salt ends; without it "ab" + "c" and "a" + "bc" would hash
  // alike.
  input.push_back('\0');
  input.append(installID);
  const std::string digest = base::SHA256(input);
  uint64_t n = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would
  // overwrite the higher bits of n.
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(digest[i]);
  return static_cast<int>(n % 100u);
}

bool Manifest::InRollout(std::string_view installID) const {
  const int p = RolloutPercent();
  // Answered before the ID is looked at, so a full release also reaches installations without one.
  // A partial rollout leaves those out.
  if (p == 100) return true;
  if (p == 0 || installID.empty()) return false;
  const std::string_view salt = RolloutSalt.empty() ? std::string_view(Version) : RolloutSalt;
  // A percentage p admits buckets 0 to p - 1: bucket 30 is in at 31 % and out at 30 %. With the
  // same salt, raising p only adds installations.
  return Bucket(salt, installID) < p;
}

// The check -------------------------------------------------------------------

Checker NewChecker(std::string_view channel, std::string_view statePath) {
  Checker c;
  c.FeedURL = DefaultFeedURL();
  c.Channel = channel.empty() ? "stable" : std::string(channel);
  c.Keys = PublicKeys();
  c.Current = version::Version();
  c.StatePath = statePath;
  c.HTTP = std::make_shared<base::HttpClient>();
  // Without a state path there is no install ID, so partial rollouts are held back. The same
  // follows when the ID cannot be read, and an unreadable health file leaves Blocked empty;
  // neither prevents a check.
  if (!c.StatePath.empty()) {
    const std::string dir = std::filesystem::path(c.StatePath).parent_path().string();
    if (base::Result<std::string> id = InstallID(dir)) c.InstallID = *id;
    base::Result<HealthState> health = LoadHealth(dir + "/" + std::string(kHealthFile));
    if (health) c.Blocked = health->Blocked;
  }
  return c;
}

std::string Checker::ManifestURL() const {
  std::string_view base = FeedURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Before "::" only namespaces, types and templates are looked up, so base::PathEscape still
  // finds the namespace despite the local variable named base. Escaping keeps a channel containing
  // "/" within one path segment.
  return std::string(base) + "/" + base::PathEscape(Channel) + "/manifest.json";
}

base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature,
                              const std::vector<std::string>& keys) {
  base::Result<std::string> sig = base::Base64Decode(base::TrimSpace(signature));
  if (!sig || sig->size() != 64) return base::Fail(ErrBadSignature);
  bool verified = false;
  // One matching key is enough, so a new key can be added while the old one still signs. An empty
  // list ends in ErrBadSignature.
  for (const std::string& key : keys) {
    if (base::Ed25519Verify(key, manifest, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return base::Fail(ErrBadSignature);
  base::Result<base::Json> doc = base::ParseJson(manifest);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse manifest: {}", doc.error()));
  Manifest m;
  if (base::Error err = FromJSON(*doc, m))
    return base::Fail(base::Wrapf(err, "parse manifest: {}", err));
  // Newer ranks an invalid version below every valid one, so without this check a signed rollback
  // to a malformed version would count as an earlier version to go back to.
  if (!ValidVersion(m.Version))
    return base::Fail(base::Newf("manifest version {} is not semver", base::Quote(m.Version)));
  return m;
}

Offer Checker::Decide(const Manifest& m) const {
  Offer offer;
  offer.Manifest = m;
  OfferKind kind = OfferKind::kNothing;
  // With 3.2.3 running, 3.2.4 is an update even if the manifest also says rollback; 3.2.2 is
  // offered only with rollback set; 3.2.3 itself is nothing.
  if (Newer(m.Version, Current)) {
    kind = OfferKind::kUpdate;
  } else if (m.Rollback && Newer(Current, m.Version)) {
    kind = OfferKind::kRollback;
  } else {
    return offer;
  }
  // A version this computer reverted after it kept stopping is not offered
  // again, not even as a way back: it would be installed, stop, be reverted
  // and be offered once more, round and round.
  if (std::find(Blocked.begin(), Blocked.end(), m.Version) != Blocked.end()) {
    // Tested before the rollout, so a version that is both blocked and outside the rollout is
    // reported as blocked alone. The match is on the text: "1.2" does not block "1.2.0".
    offer.Blocked = true;
    return offer;
  }
  if (m.InRollout(InstallID)) {
    offer.Kind = kind;
  } else {
    offer.HeldBack = true;
  }
  return offer;
}

base::Result<Offer> Checker::CheckOffer(const base::Context& ctx) const {
  if (Keys.empty()) return base::Fail(ErrNoSigningKey);
  const std::string manifestURL = ManifestURL();
  base::Result<std::string> manifest = Get(*this, ctx, manifestURL, kManifestCap);
  if (!manifest) return base::Fail(manifest.error());
  // The signature is asked for beside the original address, not beside the place a redirect led
  // to.
  base::Result<std::string> signature = Get(*this, ctx, manifestURL + ".sig", kSignatureCap);
  if (!signature) return base::Fail(signature.error());
  base::Result<Manifest> m = Verify(*manifest, *signature, Keys);
  if (!m) return base::Fail(m.error());
  if (m->Product != kProduct || m->Channel != Channel)
    return base::Fail(
        base::Newf("manifest is for {}/{}, not {}/{}", m->Product, m->Channel, kProduct, Channel));
  if (!StatePath.empty()) {
    const base::Time last = LastIssued(StatePath);
    // An equal time passes, or checking the same manifest twice would fail.
    if (m->Issued.Before(last)) return base::Fail(ErrManifestOlder);
    // Saved before Decide, so a manifest that is held back, blocked or offers nothing still moves
    // the limit forward.
    if (m->Issued.After(last)) SaveIssued(StatePath, m->Issued);
  }
  return Decide(*m);
}

}  // namespace davevizida::update
