/*
 * Wraps an ICU RegexPattern for UTF-8 and UTF-16 text. The constructor compiles the pattern once
 * into a Compiled object that copies of the Regex share. Each search converts UTF-8 input to
 * UTF-16 along with a table back to byte offsets, borrows a matcher for the pattern from a small
 * per-thread cache through Lease, and maps ICU's UTF-16 positions back to byte ranges. ICU
 * failures during a search, including the time limit, are thrown as RegexError rather than read as
 * no match.
 */
#include "Platform/Text/Regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace platform {

namespace {

// A matcher over a UTF-16 buffer the caller keeps alive.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern,
                                               const icu::UnicodeString& text, int32_t timeLimit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status) || !m) throw RegexError(std::string("regular expression matcher failed: ") + u_errorName(status));
  // Expressions come from model files: bound the work of one match
  // (catastrophic backtracking) instead of hanging.
  m->setTimeLimit(timeLimit, status);
  return m;
}

}  // namespace

// Making a matcher allocates its backtracking state, which costs more than
// matching a short piece, so each thread keeps a few matchers per pattern.
// A cached matcher holds its pattern alive; the cache is small and per thread.
struct Regex::Compiled : std::enable_shared_from_this<Regex::Compiled> {
  std::unique_ptr<icu::RegexPattern> pattern;
  int32_t timeLimit = 0;

  // owner keeps the pattern alive as long as the cache holds its matcher. busy marks a leased
  // matcher, so a nested search on the same pattern gets a different one.
  struct Entry {
    std::shared_ptr<const Compiled> owner;
    std::unique_ptr<icu::RegexMatcher> matcher;
    bool busy = false;
  };

  class Lease {
   public:
    Lease(const Compiled& c, const icu::UnicodeString& text) {
      // One cache per thread, so leases need no locking.
      thread_local std::vector<std::unique_ptr<Entry>> cache;
      for (std::size_t i = 0; i < cache.size(); ++i) {
        if (cache[i]->owner.get() == &c && !cache[i]->busy) {
          entry_ = cache[i].get();
          // Each hit moves the entry one place forward, so often-used patterns are found sooner.
          if (i > 0) std::swap(cache[i], cache[i - 1]);  // keep hot patterns near the front
          break;
        }
      }
      if (entry_ == nullptr) {
        // When all 16 entries are busy, nothing is evicted. The lease then uses its own uncached
        // matcher, which is freed with the lease.
        if (cache.size() >= kCacheSize) {
          // Drop the last idle entry; nested use of many patterns just allocates.
          for (std::size_t i = cache.size(); i-- > 0;) {
            if (!cache[i]->busy) {
              cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
          }
        }
        if (cache.size() < kCacheSize) {
          auto e = std::make_unique<Entry>();
          e->owner = c.shared_from_this();
          e->matcher = makeMatcher(*c.pattern, text, c.timeLimit);
          entry_ = e.get();
          cache.push_back(std::move(e));
        } else {
          own_ = makeMatcher(*c.pattern, text, c.timeLimit);
          matcher_ = own_.get();
          return;
        }
      }
      entry_->busy = true;
      // The matcher now points at the caller's text, which must outlive the lease.
      entry_->matcher->reset(text);
      matcher_ = entry_->matcher.get();
    }
    ~Lease() {
      if (entry_) {
        static const icu::UnicodeString nothing;
        // Resetting to an empty string leaves no cached matcher pointing at text that may be
        // freed.
        entry_->matcher->reset(nothing);  // drop the reference to the caller's text
        entry_->busy = false;
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    icu::RegexMatcher* operator->() const { return matcher_; }
    icu::RegexMatcher& operator*() const { return *matcher_; }

   private:
    static constexpr std::size_t kCacheSize = 16;
    Entry* entry_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> own_;
    icu::RegexMatcher* matcher_ = nullptr;
  };
};

namespace {

// Read-only alias of a UTF-16 buffer (no copy).
icu::UnicodeString alias(const std::u16string& s) {
  // Read-only alias with no copy: the buffer must outlive the returned string.
  return icu::UnicodeString(false, s.data(), static_cast<int32_t>(s.size()));
}
icu::UnicodeString alias(std::u16string_view s) {
  return icu::UnicodeString(false, s.data(), static_cast<int32_t>(s.size()));
}

// UTF-8 text converted once, with the way back to byte positions.
struct Utf16Text {
  // Members initialise in declaration order. offsets exists before convert fills it, and string
  // aliases units only after units holds the converted text.
  explicit Utf16Text(std::string_view utf8) : units(convert(utf8, offsets)), string(alias(units)) {}
  static std::u16string convert(std::string_view utf8, std::vector<std::uint32_t>& offsets) {
    // ICU measures text in 32-bit signed lengths.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) / 2) throw RegexError("text too long for a regular-expression search");
    return toUtf16(utf8, offsets);
  }
  // Indexes offsets by UTF-16 position, including a match's end position.
  TextRange bytes(int32_t b, int32_t e) const {
    return TextRange{offsets[static_cast<std::size_t>(b)], offsets[static_cast<std::size_t>(e)]};
  }
  std::vector<std::uint32_t> offsets;
  std::u16string units;
  icu::UnicodeString string;
};

// A search that stops on an error (time or backtracking limit reached) must
// not pass for "no more matches".
void checkSearch(UErrorCode status, const std::string& pattern) {
  if (U_FAILURE(status))
    throw RegexError("regular expression search failed for '" + pattern + "': " + u_errorName(status));
}

// Group 0 becomes range, and groups 1 to groupCount follow. A group that did not take part has
// start -1 and is stored as nullopt.
RegexMatch currentMatch(icu::RegexMatcher& m, const Utf16Text& t) {
  UErrorCode status = U_ZERO_ERROR;
  RegexMatch match;
  match.range = t.bytes(m.start(status), m.end(status));
  int32_t groups = m.groupCount();
  match.groups.reserve(static_cast<std::size_t>(groups));
  for (int32_t g = 1; g <= groups; ++g) {
    int32_t b = m.start(g, status), e = m.end(g, status);
    if (U_FAILURE(status) || b < 0)
      match.groups.emplace_back(std::nullopt);
    else
      match.groups.emplace_back(t.bytes(b, e));
  }
  return match;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned options, std::int32_t matchTimeLimit) : source_(pattern) {
  uint32_t flags = 0;
  if (options & caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & multiline) flags |= UREGEX_MULTILINE;
  if (options & dotAll) flags |= UREGEX_DOTALL;
  if (options & comments) flags |= UREGEX_COMMENTS;
  std::u16string units = toUtf16(pattern);
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(alias(units), flags, parseError, status));
  if (U_FAILURE(status) || !compiled)
    throw RegexError("invalid regular expression '" + source_ + "': " + u_errorName(status) +
                     " at offset " + std::to_string(parseError.offset));
  auto c = std::make_shared<Compiled>();
  c->pattern = std::move(compiled);
  c->timeLimit = matchTimeLimit;
  compiled_ = std::move(c);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Leases a matcher over empty text just to read the group count.
std::size_t Regex::groupCount() const {
  icu::UnicodeString empty;
  Compiled::Lease m(*compiled_, empty);
  return static_cast<std::size_t>(m->groupCount());
}

std::vector<TextRange> Regex::findAll(std::string_view text) const {
  Utf16Text t(text);
  Compiled::Lease m(*compiled_, t.string);
  std::vector<TextRange> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(t.bytes(m->start(status), m->end(status)));
  checkSearch(status, source_);
  return out;
}

std::vector<RegexMatch> Regex::findAllMatches(std::string_view text) const {
  Utf16Text t(text);
  Compiled::Lease m(*compiled_, t.string);
  std::vector<RegexMatch> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(currentMatch(*m, t));
  checkSearch(status, source_);
  return out;
}

// This overload returns UTF-16 unit positions, not byte offsets.
std::vector<TextRange> Regex::findAll(std::u16string_view text) const {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw RegexError("text too long for a regular-expression search");
  icu::UnicodeString s = alias(text);
  Compiled::Lease m(*compiled_, s);
  std::vector<TextRange> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status))
    out.push_back(TextRange{static_cast<std::size_t>(m->start(status)), static_cast<std::size_t>(m->end(status))});
  checkSearch(status, source_);
  return out;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
  // A from equal to text.size() is allowed and may still find an empty match at the end.
  if (from > text.size()) return std::nullopt;
  Utf16Text t(text);
  Compiled::Lease m(*compiled_, t.string);
  // The first UTF-16 position whose byte offset is at least `from`.
  auto it = std::lower_bound(t.offsets.begin(), t.offsets.end(), static_cast<std::uint32_t>(from));
  auto start = static_cast<int64_t>(it - t.offsets.begin());
  UErrorCode status = U_ZERO_ERROR;
  bool found = m->find(start, status);
  checkSearch(status, source_);
  if (!found) return std::nullopt;
  return currentMatch(*m, t);
}

bool Regex::fullMatch(std::string_view text) const {
  Utf16Text t(text);
  Compiled::Lease m(*compiled_, t.string);
  UErrorCode status = U_ZERO_ERROR;
  // Succeeds only when the pattern matches the entire text.
  bool ok = m->matches(status);
  checkSearch(status, source_);
  return ok;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  Utf16Text t(text);
  Compiled::Lease m(*compiled_, t.string);
  std::u16string rep = toUtf16(replacement);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = m->replaceAll(alias(rep), status);
  // Time-outs and stack overflows throw. Other failures leave the text unchanged.
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) checkSearch(status, source_);
  if (U_FAILURE(status)) {
    // A template naming a group the expression lacks: the text stays unchanged.
    return std::string(text);
  }
  // Converts ICU's UTF-16 result back to UTF-8.
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(result.getBuffer()),
                                    static_cast<std::size_t>(result.length())));
}

}  // namespace platform
