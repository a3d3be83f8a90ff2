// The planner: turns one comparison of the local tree with Nimbo into an
// ordered list of actions and a list of problems. It decides, for every local
// entry it is given, what must happen to it, and, for every Nimbo item it is
// given that no local entry claimed, whether a placeholder can be made for
// it. It does nothing itself: the executor carries out the actions in list
// order, and the syncer records the problems.
//
// Engine errors met by engineView make it answer "not found" and are kept:
// a missing answer would otherwise read as a deletion, so a plan is handed
// back together with that error (plan.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/names.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// What an action does; the numbers are part of the log texts.
enum class ActionKind : int {
  kCreatePlaceholder = 0,  // a placeholder for a Nimbo item
  kUpload = 1,             // a new local file or folder goes to Nimbo
  kUploadCollision = 2,    // a local item Nimbo does not know meets another at its path
  kAdoptFolder = 3,        // a plain local folder is bound to the Nimbo folder at its path
  kUpdateRemote = 4,       // local changes of a file go over the Nimbo item, from Base
  kMoveRemote = 5,         // the Nimbo item moves to the local entry's path
  kRenameLocal = 6,        // the local item moves to the Nimbo item's path (To)
  kRefresh = 7,            // an in-sync placeholder takes Nimbo's newer content
  kRebind = 8,             // the placeholder's identity blob is rewritten
  kDeleteLocal = 9,        // the local copy of an item Nimbo no longer lists goes
  kMarkInSync = 10,        // an online-only placeholder is marked in sync
  kDownload = 11,          // a pinned online-only file is fetched
  kDehydrate = 12,         // an unpinned in-sync file's local content is freed
};
// The kind's name ("create-placeholder", ...); "action(%d)" for others.
std::string String(ActionKind kind);

struct Action {
  ActionKind Kind = ActionKind::kCreatePlaceholder;
  // The local entry decided on; empty for create-placeholder.
  LocalEntry Local;
  // The Nimbo item matched or placed, its Path as it will be after the
  // folder moves planned earlier in the same plan; empty for upload and
  // delete-local.
  syncengine::Item Item;
  // update-remote: the version the local file was edited from.
  std::string Base;
  // rename-local: where the local item goes.
  std::string To;

  // "rename-local Docs/a.txt -> Docs/A.txt".
  std::string String() const;
  bool operator==(const Action&) const = default;
};

// A path the plan cannot bring in step, shown to the user. The planner
// leaves At zero; the executor stamps it.
struct Problem {
  std::string Path;
  std::string Error;
  base::Time At;

  bool operator==(const Problem&) const = default;
};
// {"path", "error", "at"}.
base::Json ToJSON(const Problem& p);
base::Error FromJSON(const base::Json& j, Problem& out);

// A fixed collection of Nimbo items: the remote side of a full plan.
class itemSet final : public remoteView {
 public:
  Found byID(std::string_view id) override;
  // Among case variants, the one whose path sorts first byte-wise, even when
  // another variant matches exactly.
  Found byPath(std::string_view path) override;

  // The position of the item whose path is path byte for byte, looked for
  // only where the walk stands once it has gone past the items that come
  // before path parents first; kNone when the item there has another path.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t seek(std::string_view path, size_t& walk) const;
  // The position of the item at path that byID answers for id, looked for
  // by seek; kNone when the walk does not meet it there.
  uint32_t nearID(std::string_view id, std::string_view path, size_t& walk) const;
  Found at(uint32_t position) { return {&all[position]}; }

  // Every item but the root, parents first.
  auto items() const {
    return order | std::views::transform(
                       [this](uint32_t at) -> const syncengine::Item& { return all[at]; });
  }

  // Each distinct item ID of the set has a number below idCount, so that a
  // plan can keep what it knows of an ID beside the others instead of in a
  // table of its own.
  static constexpr uint32_t kNoID = UINT32_MAX;
  size_t idCount() const { return byIDAt.size(); }
  // The number of an item of the set, or of an ID; kNoID for one the set
  // does not hold.
  uint32_t idOf(const syncengine::Item& item) const;
  uint32_t idOf(std::string_view id) const;

  // Each distinct folded path of the set's items, and each that a plan
  // numbered since, has a number below foldCount, so that a plan can keep
  // what it knows of a path beside the others instead of in a table of its
  // own: a plan over the set meets most of its folded paths there already.
  // A folded path numbered for a plan is still not one byPath finds.
  size_t foldCount() const { return folds.size(); }
  uint32_t foldAt(uint32_t at) const { return foldOf[at]; }
  // kNoFold when the set holds no such folded path.
  static constexpr uint32_t kNoFold = UINT32_MAX;
  uint32_t foldNumber(std::string_view key) const;
  // foldNumber, numbering a new folded path.
  uint32_t numberFold(std::string_view key);

 private:
  friend itemSet newItemSet(std::vector<syncengine::Item> items, size_t morePathBytes);
  // In the order given; order lists their positions parents first, so that
  // the items need not move while they are sorted.
  std::vector<syncengine::Item> all;
  std::vector<uint32_t> order;
  // The number of each item's ID, by position; the position byID answers,
  // by number.
  std::vector<uint32_t> idAt;
  std::vector<uint32_t> byIDAt;
  // The number of each item's folded path, by position; the position
  // byPath answers, by number (none for the numbers a plan added).
  std::vector<uint32_t> foldOf;
  std::vector<uint32_t> byPathAt;
  // Item ID to its number, folded path to its number.
  keyTable<uint32_t> ids;
  keyTable<uint32_t> folds;
  std::string key;  // the folded path of the question being answered
};
// Leaves out the root and items without a path. morePathBytes: about how
// long the folded paths a plan will number beyond the items' are together.
// Their slots are not kept ahead: most of a plan's paths are its items', and
// a table with room for twice its keys touches more memory on every
// question.
itemSet newItemSet(std::vector<syncengine::Item> items, size_t morePathBytes = 0);

// Nimbo's items answered by the sync engine as the planner asks; made for
// one plan and read for its error afterwards.
class engineView final : public remoteView {
 public:
  engineView(base::Context ctx, syncengine::Engine& eng) : ctx(std::move(ctx)), eng(eng) {}
  // Not found for the root and for an engine error (which is kept).
  Found byID(std::string_view id) override;
  // "" is the root. A path the engine does not know byte for byte is looked
  // for in its parent's listing: among the children whose name matches under
  // case folding, the one with the byte-wise smallest path.
  Found byPath(std::string_view path) override;
  base::Error err() const override { return firstErr; }
  // Keeps the error unless one is kept already.
  void fail(const base::Error& e);

 private:
  Found keep(syncengine::Item item);

  base::Context ctx;
  syncengine::Engine& eng;
  base::Error firstErr;
  // Every answer given, so that the items outlive the questions.
  std::deque<syncengine::Item> answers;
};

// The identity last synced at a local path (at of the index).
using knownFunc = std::function<std::optional<Identity>(std::string_view)>;
// Whether something stands at a local path that the plan has not decided.
using existsFunc = std::function<bool(std::string_view)>;

// The outcome of one plan.
struct plan {
  std::vector<Action> actions;
  std::vector<Problem> problems;
  // Part of the tree was held back until these actions are done: plan again
  // afterwards.
  bool again = false;
  // The local tree, the index and Nimbo disagree in a way this plan does not
  // handle: a full reconcile is due.
  bool drift = false;
};

// Whether a and b name the same place: the same parent under folding and
// byte-for-byte the same base name (a case-only rename of the last element
// is another place).
bool samePlace(std::string_view a, std::string_view b);

// The state of one plan: made by an entry point, fed with decide and place
// in the order it chooses, read and dropped.
class planner {
 public:
  // An absent known answers "not found"; an absent exists answers false.
  // sizeHint: about how many paths the plan will see; pathBytes: about how
  // long they are together.
  planner(remoteView& rv, knownFunc known, existsFunc exists, size_t sizeHint = 0,
          size_t pathBytes = 0);

  // Every local entry, parents first.
  void decide(const LocalEntry& entry);
  // A Nimbo item that may need a placeholder, parents first.
  void place(const syncengine::Item& item);

  plan result() &&;
  const std::vector<Action>& actionsSoFar() const { return actions; }
  void setDrift() { drift = true; }

 private:
  struct matched {
    const syncengine::Item* item = nullptr;  // nothing found
    bool byID = false;
    // The item's slot in claimed, when the match already holds it; valid
    // until the next insertion there.
    bool* claim = nullptr;
  };

  // Whether something will stand at a local path, given with its folded key.
  bool present(std::string_view key, std::string_view path);
  matched match(const LocalEntry& entry);
  // Whether a folder move planned so far touches a Nimbo path; where the
  // path will be after them is then in movedTo, until the next call.
  bool afterMoves(std::string_view path);
  // Where a local path below a folder move planned so far stood in Nimbo
  // before that move, undone byte for byte, in unmoved; nullptr when it is
  // below none. Only a hint for the walk through the set's items: of moves
  // inside moves, one is undone.
  const std::string* beforeMoves(std::string_view path);
  // What the plan knows of each folded local path: decided in this plan,
  // and whether something is (or after the plan will be) there.
  struct pathState {
    enum : int8_t { kUnknown, kPresent, kGone };
    bool decided = false;
    int8_t presence = kUnknown;
  };
  // The state of a folded path; nullptr when the plan knows nothing of it
  // and insert is false. Valid until the next path is added.
  pathState* stateOf(std::string_view key, bool insert);
  pathState& stateOfFold(uint32_t fold);
  // stateOf a path where an item of the set stands, found by the walk
  // through the set's items; nullptr when the walk meets none there.
  pathState* stateAtItem(std::string_view path);
  void decidePlain(const LocalEntry& entry, const std::string& key, pathState& state,
                   const syncengine::Item* found);
  void decideOrphan(const LocalEntry& entry, const std::string& key, pathState& state);
  void add(ActionKind kind, const LocalEntry& local, const syncengine::Item& item,
           std::string base = {}, std::string to = {});
  void problem(std::string_view path, std::string error);
  // Whether a folded path lies below a folder of the set.
  static bool underAny(const textSet& folders, std::string_view key);
  // The item's flag in claimed or in idClaims; nullptr when it has none
  // and insert is false.
  bool* claimOf(const syncengine::Item& item, bool insert);
  bool isClaimed(const syncengine::Item& item);
  void unclaim(const syncengine::Item& item);
  static void setPresence(pathState& state, bool present);

  remoteView& rv;
  knownFunc known;
  existsFunc exists;
  std::vector<Action> actions;
  std::vector<Problem> problems;
  bool again = false;
  bool drift = false;
  // By folded path; when the view is an item set, by the set's number for
  // each folded path in foldStates instead.
  keyTable<pathState> paths;
  std::vector<pathState> foldStates;
  // Item IDs matched or placed; false once given up again. When the view is
  // an item set, its IDs are kept by their numbers in idClaims, and claimed
  // holds only IDs the set does not.
  keyTable<bool> claimed;
  itemSet* set = nullptr;
  size_t walk = 0;  // through set's items, for seek and nearID
  // Through them again, for the entries below a moved folder: their items
  // stand elsewhere, but in the same order.
  size_t movedWalk = 0;
  std::unique_ptr<bool[]> idClaims;
  // Folded local folders whose contents are not decided in this plan, and
  // folded Nimbo folders whose contents are not placed. A path is below one
  // of them when one of its ancestors is in the set.
  textSet skipped;
  textSet blocked;
  // Nimbo folders that a move-remote of this plan moves, in order.
  struct folderMove {
    std::string from, to;
    std::string fromKey, toKey;  // their foldKeys
  };
  std::vector<folderMove> moves;
  // The folded paths of the entry being decided and of the item being
  // placed: both come parents first, so most keys reuse their folder's.
  pathKeys decideKeys, placeKeys;
  // The folded Nimbo paths of the items whose moves are looked for, and
  // afterMoves' answer, its key and a spare buffer, kept to spare
  // allocations for each.
  pathKeys moveKeys;
  std::string movedTo, movedKey, spare, unmoved;
  size_t lastMove = 0;  // the move beforeMoves last undid
};

}  // namespace davevizida::winsync
