/*
 * Scans streamed model text for tool calls written in alternate dialects, and marks reasoning,
 * code and JSON regions so that marker-like text inside them is not taken as a call. The
 * constructor builds an ordered signal table. process appends each chunk to buffer_ and alternates
 * between stepResponse, which finds the earliest construct, releases the text before it and sets
 * context_, and stepContext, which consumes up to that context's end. Trailing bytes that could
 * begin a signal are held back across chunks. finish resolves whatever is left, resets the state
 * for another stream and returns the last outputs; recovered calls also queue events that
 * takeEvents drains.
 */
#include "Libraries/OrvaneCommon/Tool/TextToolCallRecoveryScanner.h"

#include <algorithm>
#include <functional>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/JSONToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"
#include "Platform/Text/Unicode.h"

namespace orvane {

namespace {

using Reason = RejectedToolCall::Reason;
using Dialect = ToolCallRecoveryEvent::Dialect;
using Repair = ToolCallRecoveryEvent::Repair;
using Out = TextToolCallRecoveryOutput;

constexpr std::string_view kFrameOpen = "<tool_call>";
constexpr std::string_view kFrameClose = "</tool_call>";
constexpr std::string_view kGemmaOpen = "<|tool_call>";
constexpr std::string_view kGemmaClose = "<tool_call|>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kMistral = "[TOOL_CALLS]";
constexpr std::string_view kArgs = "[ARGS]";
constexpr std::string_view kCallID = "[CALL_ID]";
constexpr std::string_view kGemmaEscape = "<|\"|>";
// A chunk with none of these bytes takes the fast path in process, which still holds back any tail
// that could start a signal.
constexpr std::string_view kInteresting = "<[{\"`~";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }
bool startsWith(std::string_view text, std::string_view p) { return text.substr(0, p.size()) == p; }
bool endsWith(std::string_view text, std::string_view s) {
  return text.size() >= s.size() && text.substr(text.size() - s.size()) == s;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character and
// decodes from there. Example: for "aé" (61 C3 A9), p moves from 2 to 1 and the result is é. Empty
// text gives none.
std::optional<char32_t> lastScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t p = text.size() - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  std::size_t q = p;
  return platform::nextScalar(text, q);
}

// Reads the length from the lead byte and clamps it to the text, so a cut-off sequence cannot
// overrun. Example: 0xE2 gives 3, while a stray continuation byte or ASCII gives 1.
std::size_t firstScalarLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, text.size());
}

// Used to reject a NAME[ARGS] match whose name is only the tail of a longer word, such as "my_get"
// when "get" is allowed.
bool isToolNameContinuation(char32_t c) {
  return platform::isLetter(c) || platform::isNumber(c) || c == '_' || c == '.' || c == '-';
}

// Example: "a``" with '`' gives 2; text made only of c gives its whole length.
std::size_t trailingRunLength(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == c) ++n;
  return n;
}

// Longest proper beginning of `marker` that ends the text, in bytes.
std::size_t longestSuffixMatchingPrefix(std::string_view text, std::string_view marker) {
  // Only proper prefixes are tried, longest first, because a whole marker would already have been
  // found by a plain search. Example: "ab</thi" against "</think>" returns 5.
  for (std::size_t k = std::min(marker.size() - 1, text.size()); k > 0; --k)
    if (text.substr(text.size() - k) == marker.substr(0, k)) return k;
  return 0;
}

// Skips backtick runs of any other length and returns the offset just past the first run of
// exactly count backticks. Example with count 1: in "x``y`z" the run "``" is skipped and 5 is
// returned. A run that reaches the end of the text gives none, since the next chunk may lengthen
// it.
std::optional<std::size_t> spanCloseEnd(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    if (j == text.size()) return std::nullopt;
    if (j - i == count) return j;
    i = j;
  }
  return std::nullopt;
}

// The final return is reached only for a value outside the four listed kinds.
Dialect dialectOf(TextToolCallRecoveryScanner::ExplicitKind kind) {
  switch (kind) {
    case TextToolCallRecoveryScanner::ExplicitKind::toolCallFrame: return Dialect::toolCallFrame;
    case TextToolCallRecoveryScanner::ExplicitKind::gemma4: return Dialect::gemma4;
    case TextToolCallRecoveryScanner::ExplicitKind::qwenFunction: return Dialect::qwenFunction;
    case TextToolCallRecoveryScanner::ExplicitKind::mistral: return Dialect::mistral;
  }
  return Dialect::toolCallFrame;
}

// Byte offset just past a leading object that starts at `from`, or none.
std::optional<std::size_t> objectEnd(const JSONLeadingObjectScanner& scanner, std::string_view text, std::size_t from) {
  // The end offset is found by pointer difference against text, so the object view is taken to lie
  // inside the substring passed in.
  const auto split = scanner.splitLeadingObject(text.substr(from));
  if (!split) return std::nullopt;
  return static_cast<std::size_t>(split->object.data() + split->object.size() - text.data());
}

}  // namespace

// Hashes through std::hash<std::string_view>, so a string and a view of the same bytes get the
// same hash.
std::size_t TextToolCallRecoveryScanner::StringHash::operator()(std::string_view s) const {
  return std::hash<std::string_view>()(s);
}

// Returns null unless tools are given and at least one allowed name exists, so callers must be
// ready for no scanner.
std::unique_ptr<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy, std::optional<std::vector<ToolSpec>> tools,
    const std::optional<std::set<std::string, std::less<>>>& allowedToolNames, std::size_t maximumBufferedByteCount) {
  if (!tools || !allowedToolNames || allowedToolNames->empty()) return nullptr;
  return std::unique_ptr<TextToolCallRecoveryScanner>(new TextToolCallRecoveryScanner(
      primaryFormat, policy, std::move(*tools), *allowedToolNames, maximumBufferedByteCount));
}

TextToolCallRecoveryScanner::TextToolCallRecoveryScanner(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                                                         std::vector<ToolSpec> tools,
                                                         std::set<std::string, std::less<>> allowedToolNames,
                                                         std::size_t maximumBufferedByteCount)
    : primaryFormat_(primaryFormat),
      policy_(policy),
      tools_(std::move(tools)),
      allowedToolNames_(std::move(allowedToolNames)),
      maximumBufferedByteCount_(maximumBufferedByteCount),
      gemmaScanner_("\"", std::string(kGemmaEscape)),
      framedParser_(std::string(kFrameOpen), std::string(kFrameClose)),
      gemmaParser_(std::string(kGemmaOpen), std::string(kGemmaClose), std::string(kGemmaEscape)) {
  // Names are sorted longest first by grapheme count, not by bytes, and the stable sort keeps set
  // order among equal lengths. earliestConstruct takes the first name that ends the text before
  // [ARGS]. So with "get_weather" and "weather" both allowed, "get_weather[ARGS]" matches the
  // longer name.
  allowedToolNamesByLength_.assign(allowedToolNames_.begin(), allowedToolNames_.end());
  std::stable_sort(allowedToolNamesByLength_.begin(), allowedToolNamesByLength_.end(),
                   [](const std::string& a, const std::string& b) {
                     return platform::graphemeCount(a) > platform::graphemeCount(b);
                   });

  // The primary parser decides whether bare JSON counts as a call and which signals are native.
  // With both tags present the call is a frame ending at the end tag. With only a start tag it
  // runs to end of stream. An empty start tag adds no native signal.
  const auto parser = createParser(primaryFormat);
  supportsBareJSON_ = parser->supportsBareJSON();
  if (parser->startTag() && !parser->startTag()->empty()) {
    if (parser->endTag()) signals_.push_back({*parser->startTag(), SignalKind::nativeFrame, *parser->endTag()});
    else signals_.push_back({*parser->startTag(), SignalKind::nativeUntilEOS, {}});
  }
  // For llama3, the python tag starts a call whose payload is the next JSON object.
  if (primaryFormat == ToolCallFormat::llama3) signals_.push_back({"<|python_tag|>", SignalKind::nativeInlineJSON, {}});
  // Alternate openers are added only when recovery is enabled. An opener already used as the
  // primary's native tag is skipped, so the same text is never both a native and an alternate
  // signal.
  if (policy != ToolCallRecoveryPolicy::disabled) {
    const std::pair<std::string_view, ExplicitKind> explicitSignals[] = {
        {kFrameOpen, ExplicitKind::toolCallFrame},
        {kGemmaOpen, ExplicitKind::gemma4},
        {kFunctionOpen, ExplicitKind::qwenFunction},
        {kMistral, ExplicitKind::mistral}};
    for (const auto& [text, kind] : explicitSignals) {
      const bool taken = std::any_of(signals_.begin(), signals_.end(), [&](const Signal& s) { return s.text == text; });
      if (!taken) signals_.push_back({std::string(text), SignalKind::explicitCall, {}, kind});
    }
  }
  // Reasoning tags carry their closing marker in marker, which stepContext searches for to end the
  // protected region.
  signals_.push_back({"<thinking>", SignalKind::reasoning, "</thinking>"});
  signals_.push_back({"<think>", SignalKind::reasoning, "</think>"});
  signals_.push_back({"[THINK]", SignalKind::reasoning, "[/THINK]"});
  signals_.push_back({"{", SignalKind::opaqueJSONValue, {}});
  // The single-byte openers come after the multi-byte tags in the table. On equal offsets
  // earliestConstruct keeps the earlier entry, so "[THINK]" and "[TOOL_CALLS]" win over "[" at the
  // same position.
  signals_.push_back({"[", SignalKind::opaqueJSONValue, {}});
  signals_.push_back({"\"", SignalKind::opaqueJSONValue, {}});
  signals_.push_back({"`", SignalKind::codeBacktick, {}});
  signals_.push_back({"~", SignalKind::codeTilde, {}});

  // Records every proper prefix that ends on a UTF-8 character boundary; a k that lands on a
  // continuation byte is skipped. Held-back tails therefore never split a character. Example:
  // "[THINK]" adds "[", "[T", and so on up to "[THINK".
  auto addPrefixes = [&](std::string_view text) {
    // Proper prefixes at character boundaries.
    for (std::size_t k = 1; k < text.size(); ++k) {
      if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
      potentialSignalPrefixes_.emplace(text.substr(0, k));
    }
  };
  for (const auto& s : signals_) addPrefixes(s.text);
  // In permissive mode a tool name at the end of a chunk is held back until it is known whether
  // "[ARGS]" follows.
  if (policy == ToolCallRecoveryPolicy::permissive)
    for (const auto& name : allowedToolNames_) addPrefixes(name + std::string(kArgs));
  // The longest prefix length and the sets of first and last bytes act as cheap filters in
  // longestPotentialSignalSuffix.
  for (const auto& p : potentialSignalPrefixes_) {
    maximumPotentialSignalPrefixLength_ = std::max(maximumPotentialSignalPrefixLength_, p.size());
    if (potentialPrefixEndBytes_.find(p.back()) == std::string::npos) potentialPrefixEndBytes_.push_back(p.back());
    if (potentialPrefixStartBytes_.find(p.front()) == std::string::npos) potentialPrefixStartBytes_.push_back(p.front());
  }
}

TextToolCallRecoveryScanner::~TextToolCallRecoveryScanner() = default;

ToolSpecs TextToolCallRecoveryScanner::toolSpecs() const { return std::span<const ToolSpec>(tools_); }

// Hands over the queued events and leaves the queue empty.
std::vector<ToolCallRecoveryEvent> TextToolCallRecoveryScanner::takeEvents() { return std::exchange(events_, {}); }

// ---- emitting ----

void TextToolCallRecoveryScanner::notePrevious(std::string_view emitted) {
  // Remembers the last character released. isLineStart, the quote rule and the name-boundary check
  // read it when a position is at the start of the buffer. Empty text keeps the earlier value.
  if (auto c = lastScalar(emitted)) previousSourceCharacter_ = c;
}

void TextToolCallRecoveryScanner::appendText(std::string text, std::vector<Output>& out) {
  if (text.empty()) return;
  notePrevious(text);
  out.push_back(Out{Out::Text{std::move(text)}});
}

void TextToolCallRecoveryScanner::appendProtectedText(std::string text, std::vector<Output>& out) {
  if (text.empty()) return;
  notePrevious(text);
  out.push_back(Out{Out::ProtectedText{std::move(text)}});
}

void TextToolCallRecoveryScanner::appendJSONData(std::string text, std::vector<Output>& out) {
  // A complete value starting with '{' is released unprotected only when the primary format
  // accepts bare JSON. Arrays, strings and every value under other formats are protected.
  if (supportsBareJSON_ && !text.empty() && text[0] == '{') appendText(std::move(text), out);
  else appendProtectedText(std::move(text), out);
}

void TextToolCallRecoveryScanner::appendRejected(std::string rawText, Reason reason,
                                                 std::optional<std::string> toolName, std::vector<Output>& out) {
  // Rejected text still counts as released source for the previous-character checks.
  notePrevious(rawText);
  out.push_back(Out{Out::Rejected{std::move(rawText), reason, std::move(toolName)}});
}

// Emits everything except the last keep bytes. When keep is at least the buffer size, nothing is
// released. Example: "abc</th" with keep 4 releases "abc".
void TextToolCallRecoveryScanner::releaseAllButSuffix(std::size_t keep, bool protectedText, std::vector<Output>& out) {
  if (buffer_.size() <= keep) return;
  std::string head = buffer_.substr(0, buffer_.size() - keep);
  buffer_.erase(0, buffer_.size() - keep);
  if (protectedText) appendProtectedText(std::move(head), out);
  else appendText(std::move(head), out);
}

void TextToolCallRecoveryScanner::addEvent(const ToolCall& call, Dialect dialect, Repair repair, bool incompleteAtEOS) {
  events_.push_back(ToolCallRecoveryEvent{call.name(), call.id, primaryFormat_, dialect, repair, incompleteAtEOS});
}

// ---- measures ----

std::size_t TextToolCallRecoveryScanner::longestPotentialSignalSuffix(std::string_view text) const {
  // Returns 0 at once when the last byte cannot end any prefix. Otherwise it tries lengths from
  // the longest down, skipping those whose first byte cannot start a prefix. Example: "hello <thi"
  // returns 4, because "<thi" begins a reasoning tag.
  if (text.empty() || potentialPrefixEndBytes_.find(text.back()) == std::string::npos) return 0;
  for (std::size_t k = std::min(maximumPotentialSignalPrefixLength_, text.size()); k > 0; --k) {
    const std::string_view suffix = text.substr(text.size() - k);
    if (potentialPrefixStartBytes_.find(suffix.front()) == std::string::npos) continue;
    if (potentialSignalPrefixes_.find(suffix) != potentialSignalPrefixes_.end()) return k;
  }
  return 0;
}

std::size_t TextToolCallRecoveryScanner::holdBack(std::string_view text) const {
  // Trailing backtick and tilde runs are held as well, since a fence or span length is known only
  // once the run ends. Example: "see ``" holds 2.
  return std::max({longestPotentialSignalSuffix(text), trailingRunLength(text, '`'), trailingRunLength(text, '~')});
}

// True when at most three spaces separate index from a preceding newline. When only spaces lie
// before index in the buffer, the last released character decides: none (stream start), a newline
// or a space counts as a line start. Four or more spaces give false. Example: "\n   ```" at 4 is
// true; "\n    ```" at 5 is false.
bool TextToolCallRecoveryScanner::isLineStart(std::string_view text, std::size_t index) const {
  std::size_t spaces = 0;
  for (std::size_t i = index; i > 0; --i) {
    const char c = text[i - 1];
    if (c == ' ') {
      ++spaces;
      continue;
    }
    return c == '\n' && spaces < 4;
  }
  if (spaces >= 4) return false;
  if (!previousSourceCharacter_) return true;
  return *previousSourceCharacter_ == U'\n' || *previousSourceCharacter_ == U' ';
}

std::optional<std::size_t> TextToolCallRecoveryScanner::closingFenceEnd(std::string_view text, char c,
                                                                        std::size_t minimumCount) const {
  // At each line start it looks for up to three spaces and then a run of at least minimumCount c
  // characters. It returns the offset just past the first such run; the rest of the line is not
  // checked. Example: a fence opened with three backticks closes at a line "````".
  for (std::size_t pos = 0; pos <= text.size();) {
    if (pos < text.size() && isLineStart(text, pos)) {
      std::size_t j = pos, spaces = 0;
      while (j < text.size() && text[j] == ' ') ++j, ++spaces;
      if (spaces <= 3 && j < text.size() && text[j] == c) {
        std::size_t k = j;
        while (k < text.size() && text[k] == c) ++k;
        if (k - j >= minimumCount) {
          // A run touching the end of the buffer may still grow, so the scanner waits for more
          // text.
          if (k == text.size()) return std::nullopt;
          return k;
        }
      }
    }
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// Returns how many trailing bytes to keep. The whole last line is kept when it holds only spaces
// and c characters and so might be a closing fence in the making; otherwise 0. Example: "foo\n
// ``" with '`' keeps 4. Text with no newline that does not begin at a line start keeps 0.
std::size_t TextToolCallRecoveryScanner::closingFenceRetention(std::string_view text, char c) const {
  const std::size_t nl = text.rfind('\n');
  const std::size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
  if (nl == std::string_view::npos && !isLineStart(text, 0)) return 0;
  // Leading spaces are kept with the line even past three: released alone,
  // they would let the next piece's fence run pass for a line start.
  std::size_t j = lineStart;
  while (j < text.size() && text[j] == ' ') ++j;
  for (std::size_t k = j; k < text.size(); ++k)
    if (text[k] != c) return 0;
  return text.size() - lineStart;
}

std::optional<TextToolCallRecoveryScanner::Construct> TextToolCallRecoveryScanner::earliestConstruct(
    std::string_view text) const {
  // Each signal is found at its first occurrence. The lowest offset wins, and because the
  // comparison is strict, the earlier table entry keeps a tie.
  std::optional<Construct> best;
  for (const auto& s : signals_) {
    const std::size_t p = text.find(s.text);
    if (p != std::string_view::npos && (!best || p < best->begin)) best = Construct{&s, {}, p, p + s.text.size()};
  }
  // NAME[ARGS] candidates exist only under the permissive policy.
  if (policy_ != ToolCallRecoveryPolicy::permissive) return best;
  // For each "[ARGS]", the longest allowed name ending right before it is tried. The match is
  // dropped when "[TOOL_CALLS]" directly precedes the name, which the Mistral signal covers, or
  // when the name follows a name character. That character is looked up in this text or, at offset
  // 0, in the previous released character.
  for (std::size_t a = text.find(kArgs); a != std::string_view::npos; a = text.find(kArgs, a + kArgs.size())) {
    const std::string_view before = text.substr(0, a);
    const std::string* name = nullptr;
    for (const auto& n : allowedToolNamesByLength_)
      if (endsWith(before, n)) {
        name = &n;
        break;
      }
    if (!name) continue;
    const std::size_t q = a - name->size();
    if (endsWith(text.substr(0, q), kMistral)) continue;
    if (q > 0) {
      if (auto c = lastScalar(text.substr(0, q)); c && isToolNameContinuation(*c)) continue;
    } else if (previousSourceCharacter_ && isToolNameContinuation(*previousSourceCharacter_)) {
      continue;
    }
    // The first acceptable "[ARGS]" decides the outcome. It replaces the signal only when it
    // starts strictly earlier; on an equal start the signal wins.
    if (best && best->begin <= q) break;
    best = Construct{nullptr, *name, q, a + kArgs.size()};
    break;
  }
  return best;
}

// ---- streaming ----

bool TextToolCallRecoveryScanner::consumeIfPassThrough(std::string_view chunk) {
  // Succeeds only when nothing is buffered or pending, the context is plain response, the chunk
  // has no interesting byte and no tail to hold. The chunk is then left for the caller as is; only
  // its last character is noted and no output is made.
  if (!buffer_.empty() || context_.kind != ContextKind::response || pendingCandidate_) return false;
  if (chunk.find_first_of(kInteresting) != std::string_view::npos) return false;
  if (holdBack(chunk) != 0) return false;
  notePrevious(chunk);
  return true;
}

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::process(std::string_view chunk) {
  std::vector<Output> out;
  // Fast path under the same conditions: all but a possible signal tail is released as text, and
  // that tail becomes the buffer.
  if (!pendingCandidate_ && buffer_.empty() && context_.kind == ContextKind::response &&
      chunk.find_first_of(kInteresting) == std::string_view::npos) {
    const std::size_t h = longestPotentialSignalSuffix(chunk);
    appendText(std::string(chunk.substr(0, chunk.size() - h)), out);
    buffer_.assign(chunk.substr(chunk.size() - h));
    return out;
  }
  buffer_.append(chunk);
  // While a candidate waits, the buffer is not rescanned until the new chunk could close it ('}'
  // for declared-args or Mistral JSON, '>' for tag forms) or the buffer passes the limit. Only
  // then is the candidate scanned again from the buffer start.
  if (pendingCandidate_) {
    const bool closes = pendingCandidate_->isDeclaredArgs || pendingCandidate_->kind == ExplicitKind::mistral
                            ? contains(chunk, "}")
                            : contains(chunk, ">");
    if (buffer_.size() <= maximumBufferedByteCount_ && !closes) return out;
    pendingCandidate_.reset();
  }
  // Steps until one reports that more input is needed or the buffer is empty.
  while (!buffer_.empty()) {
    const Step step = context_.kind == ContextKind::response ? stepResponse(out) : stepContext(out);
    if (step == Step::stop) break;
  }
  return out;
}

TextToolCallRecoveryScanner::Step TextToolCallRecoveryScanner::stepResponse(std::vector<Output>& out) {
  const std::size_t h = holdBack(buffer_);
  const auto c = earliestConstruct(buffer_);
  // A construct that begins inside the held tail might be the start of a longer signal. Example:
  // in "ab[" the "[" is a JSON signal at 2 but also begins "[THINK]", so only "ab" is released and
  // "[" waits for the next chunk.
  if (h > 0) {
    const std::size_t s = buffer_.size() - h;
    if (c && c->begin >= s) {
      if (s == 0) return Step::stop;
      appendText(buffer_.substr(0, s), out);
      buffer_.erase(0, s);
      return Step::stop;
    }
  }
  // With no construct, everything except the held tail is released.
  if (!c) {
    releaseAllButSuffix(h, false, out);
    return Step::stop;
  }
  // Text before the construct is released first, so the next step sees the construct at offset 0.
  if (c->begin > 0) {
    appendText(buffer_.substr(0, c->begin), out);
    buffer_.erase(0, c->begin);
    return Step::next;
  }
  switch (c->kind()) {
    // The frame stays in the buffer so stepContext can emit it whole. marker holds the end tag,
    // and the frame scanner and search start are reset for the new frame.
    case SignalKind::nativeFrame:
      context_ = Context{ContextKind::nativeFrame, c->signal->marker};
      frameScanner_ = ToolCallFrameScanner::Incremental();
      endMarkerSearchFrom_ = 0;
      return Step::next;
    // The opening tag is released protected at once; stepContext then looks for the matching
    // closing marker.
    case SignalKind::reasoning:
      appendProtectedText(c->signal->text, out);
      buffer_.erase(0, c->signal->text.size());
      context_ = Context{ContextKind::reasoning, c->signal->marker};
      return Step::next;
    case SignalKind::explicitCall:
      return explicitCandidateStep(c->signal->explicitKind, out);
    case SignalKind::declaredArgs:
      return declaredArgsCandidateStep(c->name, out);
    // A call with no end tag is held until end of stream, unless it passes the limit.
    case SignalKind::nativeUntilEOS:
      context_ = Context{ContextKind::nativeUntilEOS};
      return Step::next;
    // The span from the python tag through the end of the first complete JSON object goes out as
    // text, including any text between the tag and the '{'. A span over the limit is rejected
    // instead. With no object yet, the scanner waits; past the limit, everything is rejected and
    // the rest of the stream is opaque.
    case SignalKind::nativeInlineJSON: {
      const std::size_t brace = buffer_.find('{');
      const auto end = brace == std::string::npos ? std::nullopt : objectEnd(jsonScanner_, buffer_, brace);
      if (end) {
        std::string raw = buffer_.substr(0, *end);
        buffer_.erase(0, *end);
        if (raw.size() > maximumBufferedByteCount_) appendRejected(std::move(raw), Reason::resourceLimitExceeded, {}, out);
        else appendText(std::move(raw), out);
        return Step::next;
      }
      if (buffer_.size() > maximumBufferedByteCount_) {
        appendRejected(std::exchange(buffer_, {}), Reason::resourceLimitExceeded, {}, out);
        context_ = Context{ContextKind::opaqueUntilEOS};
      }
      return Step::stop;
    }
    // A quote right after a letter or digit, as in 12" screen, is released as plain text instead
    // of starting a JSON string, and scanning resumes after it.
    case SignalKind::opaqueJSONValue:
      if (buffer_[0] == '"' && previousSourceCharacter_ &&
          (platform::isLetter(*previousSourceCharacter_) || platform::isNumber(*previousSourceCharacter_))) {
        appendText("\"", out);
        buffer_.erase(0, 1);
        return Step::next;
      }
      // Otherwise a JSON value begins here, and the prefix scanner starts fresh for it.
      jsonPrefixScanner_.reset();
      context_ = Context{ContextKind::jsonValue};
      return Step::next;
    case SignalKind::codeBacktick:
    case SignalKind::codeTilde: {
      // A run that reaches the end of the buffer may still grow, so the scanner waits. Three or
      // more backticks at a line start open a fence; any other backtick run opens a span that
      // needs a run of the same length to close. Tildes open a fence only when there are three or
      // more at a line start; otherwise they are plain text.
      const char ch = c->kind() == SignalKind::codeBacktick ? '`' : '~';
      std::size_t n = 0;
      while (n < buffer_.size() && buffer_[n] == ch) ++n;
      if (n == buffer_.size()) return Step::stop;  // the run may go on
      const bool lineStart = isLineStart(buffer_, 0);
      std::string run = buffer_.substr(0, n);
      buffer_.erase(0, n);
      if (ch == '`') {
        appendProtectedText(std::move(run), out);
        context_ = n >= 3 && lineStart ? Context{ContextKind::codeFence, {}, '`', n} : Context{ContextKind::codeSpan, {}, 0, n};
      } else if (n < 3 || !lineStart) {
        appendText(std::move(run), out);
      } else {
        appendProtectedText(std::move(run), out);
        context_ = Context{ContextKind::codeFence, {}, '~', n};
      }
      return Step::next;
    }
  }
  return Step::stop;
}

TextToolCallRecoveryScanner::Step TextToolCallRecoveryScanner::stepContext(std::vector<Output>& out) {
  switch (context_.kind) {
    case ContextKind::response:
      return stepResponse(out);
    case ContextKind::reasoning: {
      // The region ends just after the first closing marker. Everything through it is released
      // protected, and the context is reset.
      const std::size_t p = buffer_.find(context_.marker);
      if (p != std::string::npos) {
        const std::size_t end = p + context_.marker.size();
        appendProtectedText(buffer_.substr(0, end), out);
        buffer_.erase(0, end);
        context_ = Context{};
        return Step::next;
      }
      // With no marker yet, all is released protected except a tail that could begin the marker;
      // for example "...</thi" keeps 5.
      releaseAllButSuffix(longestSuffixMatchingPrefix(buffer_, context_.marker), true, out);
      return Step::stop;
    }
    case ContextKind::codeFence: {
      // The fence closes at the first line-start run of its own character that is at least as long
      // as the opening run.
      if (const auto e = closingFenceEnd(buffer_, context_.character, context_.count)) {
        appendProtectedText(buffer_.substr(0, *e), out);
        buffer_.erase(0, *e);
        context_ = Context{};
        return Step::next;
      }
      // Until then, only a last line that could still become the closing fence is kept back.
      releaseAllButSuffix(closingFenceRetention(buffer_, context_.character), true, out);
      return Step::stop;
    }
    case ContextKind::codeSpan: {
      // A span closes only at a backtick run of exactly its opening length.
      if (const auto e = spanCloseEnd(buffer_, context_.count)) {
        appendProtectedText(buffer_.substr(0, *e), out);
        buffer_.erase(0, *e);
        context_ = Context{};
        return Step::next;
      }
      // Trailing backticks are kept because the run might still grow to the right length.
      releaseAllButSuffix(trailingRunLength(buffer_, '`'), true, out);
      return Step::stop;
    }
    case ContextKind::nativeFrame: {
      std::optional<std::size_t> end;
      // The frame scanner finds the end of "</tool_call>" frames. Other end tags are found by a
      // plain search that resumes where a match could first overlap new text. Example: with a
      // 12-byte marker and 100 buffered bytes, the next search starts at 89.
      if (context_.marker == kFrameClose) {
        end = frameScanner_.frameEnd(buffer_);
      } else {
        const std::size_t p = buffer_.find(context_.marker, endMarkerSearchFrom_);
        if (p != std::string::npos) end = p + context_.marker.size();
        else endMarkerSearchFrom_ = buffer_.size() >= context_.marker.size() ? buffer_.size() - context_.marker.size() + 1 : 0;
      }
      if (end) {
        std::string frame = buffer_.substr(0, *end);
        buffer_.erase(0, *end);
        context_ = Context{};
        // A finished frame goes out as plain text for the primary format to parse, unless it
        // exceeds the limit, in which case it is rejected.
        if (frame.size() > maximumBufferedByteCount_) appendRejected(std::move(frame), Reason::resourceLimitExceeded, {}, out);
        else appendText(std::move(frame), out);
        return Step::next;
      }
      // An unfinished frame over the limit is rejected whole, and the rest of the stream is
      // treated as opaque.
      if (buffer_.size() > maximumBufferedByteCount_) {
        appendRejected(std::exchange(buffer_, {}), Reason::resourceLimitExceeded, {}, out);
        context_ = Context{ContextKind::opaqueUntilEOS};
      }
      return Step::stop;
    }
    case ContextKind::jsonValue: {
      const auto r = jsonPrefixScanner_.scan(buffer_);
      using K = JSONPrefixScanner::Result::Kind;
      // A complete value ends at the consumed offset. Values over the limit are protected rather
      // than offered for parsing.
      if (r.kind == K::complete) {
        const auto end = static_cast<std::size_t>(r.consumed);
        std::string value = buffer_.substr(0, end);
        buffer_.erase(0, end);
        context_ = Context{};
        if (value.size() > maximumBufferedByteCount_) appendProtectedText(std::move(value), out);
        else appendJSONData(std::move(value), out);
        return Step::next;
      }
      // When the text is not JSON, only its first character is released as text and response
      // scanning restarts after it. Example: "{ not json" releases "{" and rescans the rest.
      if (r.kind == K::invalid) {
        const std::size_t n = firstScalarLength(buffer_);
        appendText(buffer_.substr(0, n), out);
        buffer_.erase(0, n);
        context_ = Context{};
        return Step::next;
      }
      // The scanner waits while more text is needed within the limit. In any other case the buffer
      // is released protected and the rest of the stream is opaque.
      if (r.kind == K::needMore && buffer_.size() <= maximumBufferedByteCount_) return Step::stop;
      appendProtectedText(std::exchange(buffer_, {}), out);
      context_ = Context{ContextKind::opaqueUntilEOS};
      return Step::stop;
    }
    // The call is held whole until end of stream. Past the limit it is rejected, and the rest of
    // the stream becomes opaque.
    case ContextKind::nativeUntilEOS:
      if (buffer_.size() <= maximumBufferedByteCount_) return Step::stop;
      appendRejected(std::exchange(buffer_, {}), Reason::resourceLimitExceeded, {}, out);
      context_ = Context{ContextKind::opaqueUntilEOS};
      return Step::stop;
    // Opaque text is released protected as it arrives, until finish.
    case ContextKind::opaqueUntilEOS:
      appendProtectedText(std::exchange(buffer_, {}), out);
      return Step::stop;
  }
  return Step::stop;
}

// ---- candidates ----

TextToolCallRecoveryScanner::Extent TextToolCallRecoveryScanner::candidateExtent(ExplicitKind kind,
                                                                                 std::string_view text) const {
  using EK = Extent::Kind;
  // An extent is incomplete (wait for more text), malformed or complete, with an end offset.
  // closeSearch handles an unreadable structure: it marks the candidate malformed up to the next
  // closing tag, or incomplete when no closing tag has arrived yet.
  const Extent incomplete{EK::incomplete, 0};
  auto closeSearch = [&](std::size_t from, std::string_view close) {
    const std::size_t p = text.find(close, from);
    return p == std::string_view::npos ? incomplete : Extent{EK::malformed, p + close.size()};
  };
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      // After the opener and any whitespace, the payload must be a JSON object or a "<function="
      // XML payload, followed only by whitespace and the close tag. Any other text before the
      // close tag makes the candidate malformed up to that tag.
      const std::size_t i = detail::skipWhitespace(text, kFrameOpen.size());
      if (i >= text.size()) return incomplete;
      auto afterPayload = [&](std::size_t j) {
        j = detail::skipWhitespace(text, j);
        if (j >= text.size()) return incomplete;
        if (startsWith(text.substr(j), kFrameClose)) return Extent{EK::complete, j + kFrameClose.size()};
        return closeSearch(j, kFrameClose);
      };
      if (text[i] == '{') {
        const auto end = objectEnd(jsonScanner_, text, i);
        return end ? afterPayload(*end) : incomplete;
      }
      if (startsWith(text.substr(i), kFunctionOpen)) {
        const auto r = QwenXMLPayloadScanner::scan(text, false, i);
        if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore) return incomplete;
        // A malformed payload always consumes at least one byte past the payload start, so
        // stepping makes progress.
        if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed)
          return Extent{EK::malformed, std::max(r.consumed, i + 1)};
        return afterPayload(r.payload.end);
      }
      // Text after the opener that could still grow into "<function=", such as "<fun", waits for
      // more.
      if (startsWith(kFunctionOpen, text.substr(i))) return incomplete;
      return closeSearch(i, kFrameClose);
    }
    case ExplicitKind::gemma4: {
      // The first top-level '{' and the end of its group are found by gemmaScanner_, which uses
      // '"' quotes and the escape token. A complete call then needs a close tag after that point.
      const auto brace = gemmaScanner_.firstTopLevelIndex('{', text);
      const auto close = brace ? gemmaScanner_.endOfGroup(text, *brace) : std::nullopt;
      if (!close) return closeSearch(0, kGemmaClose);
      const std::size_t p = text.find(kGemmaClose, *close + 1);
      return p == std::string_view::npos ? incomplete : Extent{EK::complete, p + kGemmaClose.size()};
    }
    case ExplicitKind::qwenFunction: {
      // A malformed payload consumes at least one byte.
      const auto r = QwenXMLPayloadScanner::scan(text, false, 0);
      if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore) return incomplete;
      if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed)
        return Extent{EK::malformed, std::max<std::size_t>(r.consumed, 1)};
      return Extent{EK::complete, r.payload.end};
    }
    case ExplicitKind::mistral: {
      // Mistral calls have no close tag, so a call is complete where the first JSON object ends.
      const std::size_t brace = text.find('{');
      if (brace == std::string_view::npos) return incomplete;
      const auto end = objectEnd(jsonScanner_, text, brace);
      return end ? Extent{EK::complete, *end} : incomplete;
    }
  }
  return incomplete;
}

TextToolCallRecoveryScanner::Step TextToolCallRecoveryScanner::explicitCandidateStep(ExplicitKind kind,
                                                                                     std::vector<Output>& out) {
  // For an incomplete candidate within the limit, it is marked pending and the scanner waits. Past
  // the limit, the whole buffer is rejected with any readable name, and the stream becomes opaque.
  const Extent e = candidateExtent(kind, buffer_);
  // A readable name that is not allowed gives undeclaredTool. A missing or allowed name gives
  // malformedSyntax.
  auto reasonFor = [&](const std::optional<std::string>& name) {
    return name && !allowedToolNames_.contains(*name) ? Reason::undeclaredTool : Reason::malformedSyntax;
  };
  if (e.kind == Extent::Kind::incomplete) {
    if (buffer_.size() > maximumBufferedByteCount_) {
      std::string raw = std::exchange(buffer_, {});
      auto name = extractToolName(raw, kind);
      appendRejected(std::move(raw), Reason::resourceLimitExceeded, std::move(name), out);
      context_ = Context{ContextKind::opaqueUntilEOS};
      return Step::next;
    }
    pendingCandidate_ = PendingCandidate{false, kind, {}};
    return Step::stop;
  }
  // The end offset is clamped so it never reaches past the buffer.
  const std::size_t end = std::min(e.end, buffer_.size());
  std::string raw = buffer_.substr(0, end);
  buffer_.erase(0, end);
  auto name = extractToolName(raw, kind);
  if (e.kind == Extent::Kind::malformed) {
    const Reason reason = reasonFor(name);
    appendRejected(std::move(raw), reason, std::move(name), out);
    return Step::next;
  }
  if (raw.size() > maximumBufferedByteCount_) {
    appendRejected(std::move(raw), Reason::resourceLimitExceeded, std::move(name), out);
    return Step::next;
  }
  // The dialect parser runs on a complete candidate. On success, an alternateDialect event is
  // queued and the call goes out with its raw text. A parse failure or a disallowed name becomes a
  // rejection.
  if (auto call = recoverExplicit(raw, kind, false)) {
    addEvent(*call, dialectOf(kind), Repair::alternateDialect, false);
    notePrevious(raw);
    out.push_back(Out{Out::Call{std::move(*call), std::move(raw)}});
  } else {
    const Reason reason = reasonFor(name);
    appendRejected(std::move(raw), reason, std::move(name), out);
  }
  return Step::next;
}

TextToolCallRecoveryScanner::Step TextToolCallRecoveryScanner::declaredArgsCandidateStep(const std::string& name,
                                                                                         std::vector<Output>& out) {
  // Once the object after NAME[ARGS] is complete, the scanner handles it in one of three ways.
  // Over the limit, it is released protected. If parsing succeeds, it is released as a call. If
  // parsing fails, it is released as plain text, not as a rejection. With no complete object yet,
  // the scanner waits with a pending candidate that only '}' can wake. Past the limit, it releases
  // the buffer protected, and the rest of the stream is opaque.
  const std::size_t brace = buffer_.find('{');
  const auto end = brace == std::string::npos ? std::nullopt : objectEnd(jsonScanner_, buffer_, brace);
  if (end) {
    std::string raw = buffer_.substr(0, *end);
    buffer_.erase(0, *end);
    if (raw.size() > maximumBufferedByteCount_) {
      appendProtectedText(std::move(raw), out);
    } else if (auto call = recoverDeclaredArgs(raw, name)) {
      addEvent(*call, Dialect::declaredArgs, Repair::alternateDialect, false);
      notePrevious(raw);
      out.push_back(Out{Out::Call{std::move(*call), std::move(raw)}});
    } else {
      appendText(std::move(raw), out);
    }
    return Step::next;
  }
  if (buffer_.size() > maximumBufferedByteCount_) {
    appendProtectedText(std::exchange(buffer_, {}), out);
    context_ = Context{ContextKind::opaqueUntilEOS};
  } else {
    pendingCandidate_ = PendingCandidate{true, ExplicitKind::toolCallFrame, name};
  }
  return Step::stop;
}

// Resolves a candidate that was cut off by end of stream, using the whole buffer. A declared-args
// candidate is parsed once more, and on failure it is released as plain text. An explicit
// candidate may lack its outer close only under the permissive policy, which is recorded as
// missingOuterClose. If it still fails, it becomes an incompleteOutput rejection that carries any
// readable name.
void TextToolCallRecoveryScanner::endOfStreamCandidate(const Construct& c, std::vector<Output>& out) {
  std::string raw = std::exchange(buffer_, {});
  if (c.kind() == SignalKind::declaredArgs) {
    if (startsWith(raw, c.name + std::string(kArgs))) {
      if (auto call = parseMistralStyle(raw, c.name)) {
        addEvent(*call, Dialect::declaredArgs, Repair::alternateDialect, true);
        notePrevious(raw);
        out.push_back(Out{Out::Call{std::move(*call), std::move(raw)}});
        return;
      }
    }
    appendText(std::move(raw), out);
    return;
  }
  const ExplicitKind kind = c.signal->explicitKind;
  const bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  if (auto call = recoverExplicit(raw, kind, permissive)) {
    addEvent(*call, dialectOf(kind), permissive ? Repair::missingOuterClose : Repair::alternateDialect, true);
    notePrevious(raw);
    out.push_back(Out{Out::Call{std::move(*call), std::move(raw)}});
    return;
  }
  auto name = extractToolName(raw, kind);
  appendRejected(std::move(raw), Reason::incompleteOutput, std::move(name), out);
}

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::finish() {
  // An empty chunk resumes stepping on the buffer. A pending candidate returns early, since an
  // empty chunk cannot close it, so the buffer is left for the switch below.
  std::vector<Output> out = process({});
  if (!buffer_.empty()) {
    switch (context_.kind) {
      // Leftover text that begins with an explicit or declared-args construct is resolved as a
      // candidate. Any other leftover, including held-back tails, is released as plain text.
      case ContextKind::response: {
        const auto c = earliestConstruct(buffer_);
        if (c && c->begin == 0 && (c->kind() == SignalKind::explicitCall || c->kind() == SignalKind::declaredArgs))
          endOfStreamCandidate(*c, out);
        else
          appendText(std::exchange(buffer_, {}), out);
        break;
      }
      // Unfinished native calls are released unprotected so the primary format's parser still sees
      // them.
      case ContextKind::nativeFrame:
      case ContextKind::nativeUntilEOS:
        appendText(std::exchange(buffer_, {}), out);
        break;
      // Leftovers from reasoning, code, JSON and opaque regions stay protected.
      default:
        appendProtectedText(std::exchange(buffer_, {}), out);
        break;
    }
  }
  // With all state reset, the next stream starts as a fresh response at a line start.
  buffer_.clear();
  context_ = Context{};
  previousSourceCharacter_.reset();
  pendingCandidate_.reset();
  return out;
}

// ---- parsing ----

std::optional<std::string> TextToolCallRecoveryScanner::extractToolName(std::string_view text, ExplicitKind kind) const {
  // Gives the best-effort name attached to rejections, for each dialect. The result is none
  // whenever no non-empty name can be read.
  auto nonEmpty = [](std::string_view s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return std::string(s);
  };
  auto xmlName = [&](std::string_view t) -> std::optional<std::string> {
    const std::size_t open = t.find(kFunctionOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t from = open + kFunctionOpen.size();
    const std::size_t close = t.find('>', from);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = t.substr(from, close - from);
    // A name that is empty or contains whitespace is not taken as a name.
    if (name.empty() || detail::containsWhitespace(name)) return std::nullopt;
    return std::string(name);
  };
  switch (kind) {
    case ExplicitKind::qwenFunction:
      return xmlName(text);
    case ExplicitKind::mistral: {
      // The name is whatever follows "[TOOL_CALLS]", up to the first "[ARGS]", else the first '{',
      // else "[CALL_ID]", trimmed. Example: "[TOOL_CALLS] get_time [ARGS]{}" gives "get_time".
      std::string_view t = detail::trim(text);
      if (startsWith(t, kMistral)) t = detail::trim(t.substr(kMistral.size()));
      std::size_t cut = t.find(kArgs);
      if (cut == std::string_view::npos) cut = t.find('{');
      if (cut == std::string_view::npos) cut = t.find(kCallID);
      return nonEmpty(detail::trim(t.substr(0, cut)));
    }
    case ExplicitKind::gemma4: {
      // The name lies between "call:" and the next '{', trimmed. Example:
      // "<|tool_call>call:search{...}" gives "search".
      const std::size_t call = text.find("call:");
      if (call == std::string_view::npos) return std::nullopt;
      const std::size_t brace = text.find('{', call + 5);
      if (brace == std::string_view::npos) return std::nullopt;
      return nonEmpty(detail::trim(text.substr(call + 5, brace - call - 5)));
    }
    case ExplicitKind::toolCallFrame: {
      // A leading JSON object yields its string "name" member. If that object cannot be read, the
      // result is none. An XML payload yields its function name.
      const std::string_view rest = detail::trim(text.substr(std::min(text.size(), kFrameOpen.size())));
      if (startsWith(rest, "{")) {
        if (const auto split = jsonScanner_.splitLeadingObject(rest)) {
          if (const auto v = readJSONContainer(split->object); v && v->isObject())
            if (const auto n = v->find("name"); n && n->isString()) return nonEmpty(n->stringValue());
          return std::nullopt;
        }
      }
      if (startsWith(rest, kFunctionOpen)) return xmlName(rest);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverExplicit(std::string_view raw, ExplicitKind kind,
                                                                     bool allowMissingOuterEnd) const {
  std::optional<ToolCall> call;
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      // Framed and Gemma candidates must contain their close tag unless a missing outer end is
      // allowed. Every dialect's result is dropped when its name is not allowed.
      if (allowMissingOuterEnd || contains(raw, kFrameClose)) call = framedParser_.parse(raw, toolSpecs());
      break;
    case ExplicitKind::gemma4:
      if (allowMissingOuterEnd || contains(raw, kGemmaClose)) call = gemmaParser_.parse(raw, toolSpecs());
      break;
    case ExplicitKind::qwenFunction:
      call = QwenXMLPayloadScanner::parseCanonical(raw, toolSpecs(), allowMissingOuterEnd);
      break;
    case ExplicitKind::mistral:
      call = parseMistralStyle(raw, std::nullopt);
      break;
  }
  if (call && !allowedToolNames_.contains(call->name())) return std::nullopt;
  return call;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverDeclaredArgs(std::string_view raw,
                                                                         const std::string& name) const {
  // raw must begin with exactly the name followed directly by "[ARGS]".
  if (!startsWith(raw, name) || !startsWith(raw.substr(name.size()), kArgs)) return std::nullopt;
  return parseMistralStyle(raw, name);
}

std::optional<ToolCall> TextToolCallRecoveryScanner::parseMistralStyle(std::string_view text,
                                                                       const std::optional<std::string>& expected) const {
  // Drops a leading "[TOOL_CALLS]" and splits at the first '{'. In the head, a trailing "[ARGS]"
  // is removed first, then "[CALL_ID]" splits the name from an optional id. Example:
  // "get_time[CALL_ID]abc[ARGS]{}" gives name get_time and id abc. The name must be non-empty,
  // equal expected when given, and be allowed. The arguments must be a JSON object.
  std::string_view t = detail::trim(text);
  if (startsWith(t, kMistral)) t = detail::trim(t.substr(kMistral.size()));
  const std::size_t brace = t.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view head = detail::trim(t.substr(0, brace));
  const std::string_view jsonText = t.substr(brace);
  if (endsWith(head, kArgs)) head = detail::trim(head.substr(0, head.size() - kArgs.size()));
  std::string_view name = head;
  std::optional<std::string> id;
  if (const std::size_t at = head.find(kCallID); at != std::string_view::npos) {
    const std::string_view idText = detail::trim(head.substr(at + kCallID.size()));
    if (!idText.empty()) id = std::string(idText);
    name = detail::trim(head.substr(0, at));
  }
  if (name.empty() || (expected && name != *expected) || !allowedToolNames_.contains(name)) return std::nullopt;
  const auto args = readJSONContainer(jsonText);
  if (!args || !args->isObject()) return std::nullopt;
  return ToolCall(ToolCall::Function(std::string(name), *args), std::move(id));
}

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverFrame(std::string_view text) const {
  // The open and close tags are stripped. A close tag anywhere other than the end rejects the
  // text.
  std::string_view s = detail::trim(text);
  if (startsWith(s, kFrameOpen)) s = detail::trim(s.substr(kFrameOpen.size()));
  if (endsWith(s, kFrameClose)) s = detail::trim(s.substr(0, s.size() - kFrameClose.size()));
  else if (contains(s, kFrameClose)) return std::nullopt;
  std::optional<ToolCall> call;
  if (startsWith(s, kFunctionOpen)) {
    const auto r = QwenXMLPayloadScanner::scan(s, false, 0);
    // An XML payload counts only when it is complete and followed by nothing but whitespace.
    if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::complete && detail::isAllWhitespace(s.substr(r.payload.end)))
      call = r.payload.toolCall(toolSpecs());
  } else if (startsWith(s, "{")) {
    call = JSONToolCallParser::parseToolCall(s);
    if (!call && startsWith(s, "{{")) {
      const std::string_view inner = s.substr(1);
      if (const auto split = jsonScanner_.splitLeadingObject(inner); split && detail::trim(split->trailing) == "}}")
        call = JSONToolCallParser::parseToolCall(split->object);
    }
  }
  // When tools are declared, the call must name one of them; with an empty tool list, any name
  // passes.
  if (call && !tools_.empty()) {
    const bool named = std::any_of(tools_.begin(), tools_.end(), [&](const ToolSpec& spec) {
      const auto n = toolSpecName(spec);
      return n && *n == call->name();
    });
    if (!named) return std::nullopt;
  }
  return call;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverCompletePayload(std::string_view text, bool atEOS) {
  // The dialects are tried in a fixed order: frame, Gemma, Qwen XML, then Mistral, and the first
  // accepted call wins. Without the permissive policy, the frame and Gemma forms need their close
  // tags. Acceptance requires an allowed name and queues an event flagged with atEOS.
  if (policy_ == ToolCallRecoveryPolicy::disabled) return std::nullopt;
  const bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  auto accept = [&](std::optional<ToolCall> call, Dialect dialect) -> std::optional<ToolCall> {
    if (!call || !allowedToolNames_.contains(call->name())) return std::nullopt;
    addEvent(*call, dialect, Repair::alternateDialect, atEOS);
    return call;
  };
  if (contains(text, kFrameOpen) && (permissive || contains(text, kFrameClose)))
    if (auto c = accept(recoverFrame(text), Dialect::toolCallFrame)) return c;
  if (contains(text, kGemmaOpen) && (permissive || contains(text, kGemmaClose)))
    if (auto c = accept(gemmaParser_.parse(text, toolSpecs()), Dialect::gemma4)) return c;
  if (contains(text, kFunctionOpen)) {
    const auto r = QwenXMLPayloadScanner::scan(text, permissive, 0);
    if (r.kind == QwenXMLPayloadScanner::ScanResult::Kind::complete && detail::isAllWhitespace(text.substr(r.payload.end)))
      if (auto c = accept(r.payload.toolCall(toolSpecs()), Dialect::qwenFunction)) return c;
  }
  if (contains(text, kMistral))
    if (auto c = accept(parseMistralStyle(text, std::nullopt), Dialect::mistral)) return c;
  return std::nullopt;
}

std::vector<ToolCall> TextToolCallRecoveryScanner::recoverEOSPayloads(std::string_view text) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return {};
  // Without "[TOOL_CALLS]", at most one call is recovered from the whole text. Otherwise, the text
  // from the first marker is split at each marker and every piece is parsed as its own call, with
  // the marker put back. Empty, unparsable or disallowed pieces are skipped, and text before the
  // first marker is ignored.
  const std::size_t first = text.find(kMistral);
  if (first == std::string_view::npos) {
    if (auto c = recoverCompletePayload(text, true)) return {std::move(*c)};
    return {};
  }
  std::vector<ToolCall> calls;
  for (const std::string_view piece : splitAtTag(text.substr(first), kMistral)) {
    if (detail::trim(piece).empty()) continue;
    auto call = parseMistralStyle(std::string(kMistral) + std::string(piece), std::nullopt);
    if (!call || !allowedToolNames_.contains(call->name())) continue;
    addEvent(*call, Dialect::mistral, Repair::alternateDialect, true);
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace orvane
