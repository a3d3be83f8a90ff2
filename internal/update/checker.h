// The release check: should this computer install another version now?
//
// A Checker fetches its channel's release manifest and the detached Ed25519
// signature from the release feed, accepts the manifest only when one of the
// built-in release keys verifies its exact bytes, refuses a manifest for
// another product or channel or one older than the newest already seen, and
// then decides between an update, a signed rollback, nothing, "held back" by
// the staged rollout, or "blocked" because this computer reverted exactly that
// version after it kept stopping (see health.h).
//
//   update::Checker checker = update::NewChecker(settings.UpdateChannel, dirs.UpdateState());
//   base::Result<update::Offer> offer = checker.CheckOffer(ctx);
//   if (offer && offer->Install()) ... checker.Download(ctx, offer->Manifest, dirs.UpdateDir());
//
// The feed's host, the release key and any extra keys are fixed when the
// program is built; nothing at run time can add a key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::update {

inline const base::Error ErrNoSigningKey =
    base::New("updates disabled: this build has no release signing key");
inline const base::Error ErrBadSignature = base::New("update manifest signature is not valid");
inline const base::Error ErrManifestOlder =
    base::New("update manifest is older than one already seen");
inline const base::Error ErrNoPackage = base::New("no update package for this platform");
inline const base::Error ErrChecksum = base::New("downloaded update does not match its checksum");
inline const base::Error ErrAutoInstallUnsupported =
    base::New("automatic install is not supported for this platform");

// The product every manifest must name, and the platform key of the
// installer this program runs.
inline constexpr std::string_view kProduct = "davevizida";
inline constexpr std::string_view kPlatformKey = "windows-amd64";

// One installer of a release: "url" (absolute or relative to the manifest's
// URL), "sha256" (64 hexadecimal digits), "size" (bytes; 0 or less: unknown)
// and "kind" ("nsis" is the one this program can run).
struct Artifact {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Kind;

  bool operator==(const Artifact&) const = default;
};
base::Json ToJSON(const Artifact& a);
base::Error FromJSON(const base::Json& j, Artifact& a);

// A release manifest: the bytes the signature covers, read as Go reads JSON
// (unknown keys ignored, a wrong type fails). Rollout absent or null means
// 100 %.
struct Manifest {
  std::string Product;
  std::string Channel;
  std::string Version;  // without "v"
  base::Time Issued;    // kept in the offset the manifest gave
  std::string Notes;
  std::map<std::string, Artifact> Artifacts;
  std::map<std::string, std::string> Components;  // read, not used
  std::optional<int64_t> Rollout;
  std::string RolloutSalt;
  bool Rollback = false;

  // The percentage offered, 0 to 100.
  int RolloutPercent() const;
  // Whether the installation with this ID is inside the rollout.
  bool InRollout(std::string_view installID) const;
};
base::Result<base::Json> ToJSON(const Manifest& m);
base::Error FromJSON(const base::Json& j, Manifest& m);

enum class OfferKind : int { kNothing = 0, kUpdate = 1, kRollback = 2 };

// The result of a check. At most one of a non-zero Kind, HeldBack and
// Blocked holds.
struct Offer {
  update::Manifest Manifest;
  OfferKind Kind = OfferKind::kNothing;
  bool HeldBack = false;  // offered, but this computer is outside the rollout
  bool Blocked = false;   // offered, but this computer reverted exactly that version
  bool Install() const { return Kind != OfferKind::kNothing; }
};

// A verified installer on disk and the manifest entry it came from.
struct Downloaded {
  std::string Path;
  update::Artifact Artifact;
};

// One release check. Used by one task at a time.
struct Checker {
  std::string FeedURL;            // the feed's base; manifests live below it
  std::string Channel;            // "stable" unless the caller gave one
  std::vector<std::string> Keys;  // 32-byte Ed25519 public keys
  std::string Current;            // the running version, without "v"
  std::string StatePath;          // "update-state.json"; empty: no stored state
  std::shared_ptr<base::HttpClient> HTTP;
  base::Duration Timeout = std::chrono::seconds(300);  // per request, body included
  std::string InstallID;                               // empty: none
  std::vector<std::string> Blocked;                    // versions reverted here

  // FeedURL without trailing "/", the channel as one path segment, then
  // "/manifest.json"; the signature is that URL followed by ".sig".
  std::string ManifestURL() const;

  // Fetches, verifies and decides. The context bounds both fetches. A newer
  // issue time is remembered in StatePath (a failure to write is ignored).
  base::Result<Offer> CheckOffer(const base::Context& ctx) const;

  // The Kind, HeldBack and Blocked parts of an offer for a verified manifest
  // (the returned offer carries the manifest too).
  Offer Decide(const Manifest& m) const;

  // Fetches the "windows-amd64" installer of the manifest into updatesDir,
  // checks its size and SHA-256 and gives its path. A file there that already
  // matches is returned without a request. Only https is fetched, on every
  // redirect hop, unless the feed itself is plain http on 127.0.0.1. On error
  // the path is empty and the artifact is the manifest's entry (if any).
  base::WithError<Downloaded> Download(const base::Context& ctx, const Manifest& m,
                                       std::string_view updatesDir) const;
};

// A checker with the built-in feed and keys and the running version. With a
// state path, InstallID and Blocked come from the files beside it
// ("install-id", "update-health.json"); failures leave them empty. Never
// fails; it may create the install-ID file.
Checker NewChecker(std::string_view channel, std::string_view statePath);

// The built-in feed base: the service's web site over HTTPS with the path
// "/Releases/DavevIzida".
std::string DefaultFeedURL();
// The host name of the service's web site.
std::string_view SiteHost();

// Checks the signature over the exact manifest bytes with each key in order,
// then parses them. A signature text that is not Base64 of exactly 64 bytes,
// or that no key accepts, is ErrBadSignature; nothing is parsed before that.
base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature,
                              const std::vector<std::string>& keys);

// The built-in release key followed by the build's extra keys; entries that
// are not Base64 of 32 bytes are dropped.
std::vector<std::string> PublicKeys();

// "v"+a is a later semantic version than "v"+b ("1" and "1.2" count as
// "1.0.0" and "1.2.0"; build metadata is ignored; an invalid version is
// earlier than every valid one).
bool Newer(std::string_view a, std::string_view b);

// The rollout bucket 0 to 99 of an installation: SHA-256 over the salt, one
// zero byte and the install ID, the first 8 bytes as a big-endian unsigned
// number, modulo 100.
int Bucket(std::string_view salt, std::string_view installID);

// This installation's ID: 32 hexadecimal digits kept in "install-id" in the
// folder (created with a fresh random ID, mode 0600, when missing or
// invalid). A read error other than a missing file is returned.
base::Result<std::string> InstallID(std::string_view folder);

}  // namespace davevizida::update
