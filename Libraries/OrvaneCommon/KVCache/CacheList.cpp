/*
 * A list of child caches that answers as one cache. State, meta state, trimming, copying and batch
 * preparation fan out to every child in order, while update stops the process because layers write
 * through the subscript. metaState records each child's class name and counts, so fromState can
 * cut the flat state and meta lists back into per-child pieces. It rebuilds each child through
 * restoreCacheFromMetaState and recurses for nested lists under a per-thread depth limit.
 */
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"

#include <algorithm>
#include <cstdint>

#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/PromptCacheRestore.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

CacheList::CacheList(std::vector<std::shared_ptr<KVCache>> caches) : caches_(std::move(caches)) {}

const std::shared_ptr<KVCache>& CacheList::operator[](int i) const {
  if (i < 0 || i >= count()) detail::stopWithProgrammingFault("CacheList child index out of range");
  return caches_[static_cast<size_t>(i)];
}

std::pair<mx::array, mx::array> CacheList::update(const mx::array&, const mx::array&) {
  detail::stopWithProgrammingFault("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<mx::array> CacheList::innerState() const {
  std::vector<mx::array> out;
  for (const auto& c : caches_) {
    std::vector<mx::array> s = c->innerState();
    out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  }
  return out;
}

std::vector<mx::array> CacheList::state() const {
  std::vector<mx::array> out;
  for (const auto& c : caches_) {
    std::vector<mx::array> s = c->state();
    out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  }
  return out;
}

void CacheList::setState(std::vector<mx::array> state) {
  size_t at = 0;
  for (const auto& c : caches_) {
    // The split uses each child's current state length, so the list must already hold children
    // shaped like the saved ones. Example: with child sizes 2, 0, 2 and four arrays, the first
    // child gets arrays 0 and 1, the second is skipped, and the third gets 2 and 3.
    const size_t n = c->state().size();
    if (n == 0) continue;  // an empty child takes nothing and stays as it is
    // at never passes state.size(), so the subtraction cannot wrap, and children before this one
    // keep what they were given.
    if (n > state.size() - at) return;  // nothing left to fill this child with
    std::vector<mx::array> part(std::make_move_iterator(state.begin() + static_cast<std::ptrdiff_t>(at)),
                                std::make_move_iterator(state.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
    c->setState(std::move(part));
  }
}

std::vector<std::string> CacheList::metaState() const {
  // Example: one child with two state arrays and meta [m] gives ["1", name, "2", "1", m].
  std::vector<std::string> out{std::to_string(caches_.size())};
  for (const auto& c : caches_) {
    std::vector<std::string> meta = c->metaState();
    out.push_back(cacheClassName(*c));
    out.push_back(std::to_string(c->state().size()));
    out.push_back(std::to_string(meta.size()));
    out.insert(out.end(), std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
  }
  return out;
}

bool CacheList::isTrimmable() const {
  // Each child is asked isTrimmableAfter(0), and an empty list counts as trimmable.
  return std::all_of(caches_.begin(), caches_.end(), [](const auto& c) { return c->isTrimmableAfter(0); });
}

bool CacheList::isTrimmableAfter(int n) const {
  return std::all_of(caches_.begin(), caches_.end(), [n](const auto& c) { return c->isTrimmableAfter(n); });
}

int CacheList::trim(int n) {
  int last = 0;
  // Every child is trimmed by the same n, and only the last child's count is returned.
  for (const auto& c : caches_) last = c->trim(n);
  return last;
}

std::shared_ptr<KVCache> CacheList::copy() const {
  std::vector<std::shared_ptr<KVCache>> children;
  children.reserve(caches_.size());
  for (const auto& c : caches_) children.push_back(c->copy());
  // Each child is replaced by the result of its own copy().
  return std::make_shared<CacheList>(std::move(children));
}

void CacheList::prepare(const std::optional<std::vector<int>>& lengths) {
  for (const auto& c : caches_) c->prepare(lengths);
}

void CacheList::prepareArray(const std::optional<mx::array>& lengths) {
  for (const auto& c : caches_) c->prepareArray(lengths);
}

void CacheList::finalize() {
  for (const auto& c : caches_) c->finalize();
}

void CacheList::mapChildren(const Transform& transform) {
  for (auto& c : caches_) {
    // A nested list object is kept and changed in place rather than passed to transform.
    if (auto list = std::dynamic_pointer_cast<CacheList>(c)) list->mapChildren(transform);
    else c = transform(c);
  }
}

void CacheList::rewriteLeaves(const std::vector<int>& path, const LeafTransform& transform) {
  for (size_t i = 0; i < caches_.size(); ++i) {
    std::vector<int> childPath = path;
    // Example: under path [1], child 2 gets the path [1, 2].
    childPath.push_back(static_cast<int>(i));
    if (auto list = std::dynamic_pointer_cast<CacheList>(caches_[i])) list->rewriteLeaves(childPath, transform);
    else caches_[i] = transform(KVCacheLeaf{std::move(childPath), caches_[i]});
  }
}

namespace {

// Lists inside lists recurse; a damaged file must not exhaust the stack.
constexpr int maximumNesting = 32;
// The counter is thread_local, so restores running on separate threads each count their own depth.
thread_local int nesting = 0;

struct NestingGuard {
  NestingGuard() {
    if (++nesting > maximumNesting) {
      // A constructor that throws never runs the destructor, so the count is undone here.
      --nesting;
      throw KVCacheError("CacheList metaState nests lists too deeply");
    }
  }
  ~NestingGuard() { --nesting; }
};

}  // namespace

std::shared_ptr<CacheList> CacheList::fromState(std::vector<mx::array> state, const std::vector<std::string>& meta) {
  // The guard is held for the whole call, and a nested fromState reached through
  // restoreCacheFromMetaState adds one level.
  const NestingGuard guard;
  const std::optional<std::int64_t> n = meta.empty() ? std::nullopt : parseCacheInteger(meta[0]);
  // A missing, unparsable or negative count is rejected, and 0 gives an empty list.
  if (!n || *n < 0) throw KVCacheError("CacheList metaState missing child count");
  std::vector<std::shared_ptr<KVCache>> children;
  size_t p = 1;
  size_t a = 0;
  for (std::int64_t child = 0; child < *n; ++child) {
    // The size test comes first so meta.size() - 3 cannot wrap; each child needs its name and two
    // counts.
    if (meta.size() < 3 || p > meta.size() - 3) throw KVCacheError("CacheList metaState truncated");
    const std::string& className = meta[p];
    const std::optional<std::int64_t> s = parseCacheInteger(meta[p + 1]);
    // a exceeds the array count only after an earlier child declared more arrays than were left.
    // Example: with three arrays and a first child declaring 5, a becomes 4, so a second child
    // stops here.
    if (!s || *s < 0 || a > state.size()) throw KVCacheError("CacheList: invalid stateCount for child");
    const std::optional<std::int64_t> m = parseCacheInteger(meta[p + 2]);
    if (!m || *m < 0) throw KVCacheError("CacheList: invalid metaStateCount for child");
    // Cut at the ends: the child's own checks then report a short file.
    const size_t metaBegin = p + 3;
    // meta.size() - metaBegin cannot wrap, because the check above keeps metaBegin within the
    // list.
    const size_t metaTake = static_cast<size_t>(std::min<std::int64_t>(*m, static_cast<std::int64_t>(meta.size() - metaBegin)));
    const size_t stateAvail = state.size() - a;
    const size_t stateTake = static_cast<size_t>(std::min<std::int64_t>(*s, static_cast<std::int64_t>(stateAvail)));
    std::vector<std::string> childMeta(meta.begin() + static_cast<std::ptrdiff_t>(metaBegin),
                                       meta.begin() + static_cast<std::ptrdiff_t>(metaBegin + metaTake));
    std::vector<mx::array> childState(state.begin() + static_cast<std::ptrdiff_t>(a),
                                      state.begin() + static_cast<std::ptrdiff_t>(a + stateTake));
    children.push_back(restoreCacheFromMetaState(className, std::move(childState), std::move(childMeta)));
    // Advance by the declared counts; a count past the end leaves the next
    // child beyond it, where its checks fail.
    p = metaBegin + metaTake;
    a = static_cast<std::int64_t>(stateTake) < *s ? state.size() + 1 : a + stateTake;
  }
  return std::make_shared<CacheList>(std::move(children));
}

}  // namespace orvane
