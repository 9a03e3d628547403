/*
 * Turns a stream of model output chunks into answer text, accepted tool calls and rejected-call
 * records for one tool-call format. Each chunk first meets the optional recovery scanner. Text the
 * scanner does not claim goes to the tagged path, which moves from normal to collecting at a start
 * tag (or, with bare-JSON support, at a leading brace) and buffers until the end tag or a complete
 * object. Formats without a start tag use the inline path instead, which buffers from the first
 * brace. A complete payload tries the format's parser, then recovery, then a classified rejection.
 * Accepted calls are name-checked, normalised, optionally schema-validated and given a unique ID.
 * The ...Outputs entry points also keep an ordered queue of answer text, calls and rejections, and
 * settle the residue at end of stream, with lfm2 and mistral handled on their own paths.
 */
#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"

#include <algorithm>
#include <random>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Libraries/OrvaneCommon/Tool/Parsers/ParserUtilities.h"
#include "Libraries/OrvaneCommon/Tool/TextToolCallRecoveryScanner.h"
#include "Libraries/OrvaneCommon/Tool/ToolArgumentNormalization.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/ToolSchemaValidator.h"
#include "Platform/Text/Unicode.h"

namespace orvane {

namespace {

using Reason = RejectedToolCall::Reason;
// Serves as the explicit marker of an inline candidate and is stripped as a protocol marker for
// llama3.
constexpr std::string_view kPythonTag = "<|python_tag|>";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }
bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// An empty result is reported as no text at all, so callers can tell that nothing was released.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Treats an absent side as empty; the result is nullopt when the joined text is empty.
std::optional<std::string> combine(std::optional<std::string> a, std::optional<std::string> b) {
  std::string out = a ? std::move(*a) : std::string();
  if (b) out += *b;
  return nonEmpty(std::move(out));
}

// How many characters of `text` from `pos` agree with `tag`, one by one.
std::size_t agreement(std::string_view text, std::size_t pos, std::string_view tag) {
  // Example: text "<tool_cal x" from 0 against "<tool_call>" agrees for 9 characters.
  std::size_t n = 0;
  while (n < tag.size() && pos + n < text.size() && text[pos + n] == tag[n]) ++n;
  return n;
}

// Two characters short of the whole tag but at least 1: an 11-character tag needs 9 agreeing
// characters, and tags of 1 to 3 characters need 1.
std::size_t brokenThreshold(std::string_view tag) { return std::max<std::size_t>(1, tag.size() >= 2 ? tag.size() - 2 : 0); }

// From `pos` through the next ">" (else "]", else the end).
std::size_t attemptEnd(std::string_view text, std::size_t pos) {
  std::size_t e = text.find('>', pos);
  if (e == std::string_view::npos) e = text.find(']', pos);
  return e == std::string_view::npos ? text.size() : e + 1;
}

// Looks only at the first occurrence of the tag's first character. Example: "see <tool_cal x> now"
// against "<tool_call>" agrees for 9 characters, which reaches the threshold, so "<tool_cal x>" is
// returned as a marker attempt; a correctly spelled tag qualifies as well.
std::optional<std::string> protocolMarkerAttempt(std::string_view text, std::string_view startTag) {
  if (startTag.empty()) return std::nullopt;
  const std::size_t p = text.find(startTag[0]);
  if (p == std::string_view::npos) return std::nullopt;
  if (agreement(text, p, startTag) < brokenThreshold(startTag)) return std::nullopt;
  return std::string(text.substr(p, attemptEnd(text, p) - p));
}

// True when the shorter of the two is a prefix of the other, for example "<tool" against
// "<tool_call>".
bool partialMatch(std::string_view buffer, std::string_view tag) {
  const std::size_t n = std::min(buffer.size(), tag.size());
  return buffer.substr(0, n) == tag.substr(0, n);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "<function" white space "=" white space ">": a function tag with an empty name.
bool hasEmptyFunctionTag(std::string_view text) {
  constexpr std::string_view open = "<function";
  // Each occurrence of "<function" is checked in turn; one not followed by optional white space
  // and "=" moves the search on to the next.
  for (std::size_t p = text.find(open); p != std::string_view::npos; p = text.find(open, p + 1)) {
    std::size_t i = p + open.size();
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '>') return true;
  }
  return false;
}

// Draws 128 bits from a per-thread generator seeded once per thread, so threads never share
// generator state, and writes them as 32 uppercase hex digits, hi word first.
std::string randomHexID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                               // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;        // variant 1
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(32, '0');
  // The digit i places from the low end goes to position 15 - i, so each half reads most
  // significant digit first.
  for (int i = 0; i < 16; ++i) out[15 - i] = digits[(hi >> (4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[31 - i] = digits[(lo >> (4 * i)) & 0xF];
  return out;
}

// Characters of the bytes added since the last count; ASCII counts by bytes.
std::size_t characterCount(std::string_view text) {
  // Pure ASCII without a carriage return is counted by bytes; any byte of 0x80 or above, or a \r,
  // sends the whole piece to platform::graphemeCount instead.
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return platform::graphemeCount(text);
  return text.size();
}

}  // namespace

// allowedToolNames_ is filled before the scanner is made, because the scanner receives it. Each
// tag is copied out of the parser into a string, and an absent tag becomes empty, which every
// method here reads as "no tag".
ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<std::vector<ToolSpec>> tools,
                                     ToolCallPolicy policy)
    : validationPolicy_(policy.validation), format_(format), parser_(createParser(format)), tools_(std::move(tools)) {
  // Without tools there is no allowed-name set, and appendToolCall then accepts any name; an empty
  // tools list gives an empty set, so every call is rejected as undeclared.
  if (tools_) {
    allowedToolNames_.emplace();
    for (const auto& spec : *tools_) {
      // Specs that are not objects with a string function.name add no name, and are skipped
      // without an error.
      if (!spec.isObject()) continue;
      const auto fn = spec.find("function");
      if (!fn || !fn->isObject()) continue;
      const auto name = fn->find("name");
      if (name && name->isString()) allowedToolNames_->emplace(name->stringValue());
    }
  }
  supportsBareJSONFallback_ = parser_->supportsBareJSON();
  if (parser_->startTag()) startTag_ = *parser_->startTag();
  if (parser_->endTag()) endTag_ = *parser_->endTag();
  // Every later use checks recoveryScanner_ for null first.
  recoveryScanner_ = TextToolCallRecoveryScanner::make(format, policy.recovery, tools_, allowedToolNames_,
                                                       maximumToolCallBufferByteCount);
}

ToolCallProcessor::~ToolCallProcessor() = default;

// A view over tools_, valid only as long as this processor is.
ToolSpecs ToolCallProcessor::toolSpecs() const {
  if (!tools_) return std::nullopt;
  return std::span<const ToolSpec>(*tools_);
}

// ---- records ----

void ToolCallProcessor::recordResponse(std::string_view text) {
  // Only the ordered entry points turn orderedOutputEnabled_ on; until then answer text is
  // returned but never queued.
  if (orderedOutputEnabled_ && !text.empty()) orderedOutputQueue_.push_back(Output{Output::Response{std::string(text)}});
}

void ToolCallProcessor::reject(Reason reason, std::string_view rawText, std::optional<std::string> toolName,
                               std::optional<std::string> callID, std::optional<std::string> detail) {
  // Without a detail from the caller, the reason's standard text is used.
  if (!detail) detail = std::string(standardDetail(reason));
  RejectedToolCall record(reason, format_, std::move(toolName), std::move(callID), rawText, std::move(detail));
  ++rejectedToolCallCount_;
  // A rejection goes to the ordered queue when it is enabled and always to rejectedToolCalls_; the
  // counter is not reset when that list is drained or cleared.
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output{record});
  rejectedToolCalls_.push_back(std::move(record));
}

// Checks run in this order: declared name, argument normalisation, the schema check under strict
// validation, then a unique ID. The returned flag tells recovery bookkeeping which candidates were
// accepted.
bool ToolCallProcessor::appendToolCall(const ToolCall& call, std::string_view rawText) {
  if (allowedToolNames_ && !allowedToolNames_->contains(call.name())) {
    reject(Reason::undeclaredTool, rawText, call.name(), call.id);
    return false;
  }
  ToolCall normalized = ToolArgumentNormalization::normalize(call, toolSpecs());
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    const auto result = ToolSchemaValidator::validate(normalized.arguments(), normalized.name(), toolSpecs());
    if (result.isInvalid()) {
      reject(Reason::invalidArguments, rawText, normalized.name(), normalized.id,
             ToolSchemaValidator::describe(result.violations, 3));
      return false;
    }
  }
  // IDs are assigned only after every check, so rejected calls take no IDs.
  ToolCall identified = normalizedToolCall(std::move(normalized));
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output{identified});
  toolCalls_.push_back(std::move(identified));
  return true;
}

// Each call is checked on its own; the flags keep the input order, one per call.
std::vector<bool> ToolCallProcessor::appendToolCalls(const std::vector<ToolCall>& calls, std::string_view rawText) {
  std::vector<bool> accepted;
  accepted.reserve(calls.size());
  for (const auto& c : calls) accepted.push_back(appendToolCall(c, rawText));
  return accepted;
}

// A non-empty model ID is kept only if this processor has not emitted it before; a missing, empty
// or repeated one is replaced by random IDs until an unused one is drawn. Mistral gets the first
// nine uppercase hex digits; every other format gets "call_" plus 32 lowercase ones.
ToolCall ToolCallProcessor::normalizedToolCall(ToolCall call) {
  if (call.id && !call.id->empty() && emittedToolCallIDs_.insert(*call.id).second) return call;
  for (;;) {
    std::string hex = randomHexID();
    std::string candidate;
    if (format_ == ToolCallFormat::mistral) {
      candidate = hex.substr(0, 9);
    } else {
      // Adding 32 to 'A' through 'F' gives 'a' through 'f'; digits stay as they are.
      std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c + 32 : c; });
      candidate = "call_" + hex;
    }
    if (emittedToolCallIDs_.insert(candidate).second) {
      call.id = std::move(candidate);
      return call;
    }
  }
}

// Pairs the scanner's pending events with the accepted flags by position. Events of rejected
// candidates are dropped, and any surplus on either side is ignored.
void ToolCallProcessor::collectRecoveryEvents(const std::vector<bool>& acceptedCandidates) {
  if (!recoveryScanner_) return;
  const auto events = recoveryScanner_->takeEvents();
  const std::size_t n = std::min(events.size(), acceptedCandidates.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!acceptedCandidates[i]) continue;
    recoveryEvents_.push_back(events[i]);
    ++recoveredToolCallCount_;
  }
}

void ToolCallProcessor::rejectOversizedNativeBuffer() {
  // The buffer is moved out so the rejection carries the raw text, then cleared because a
  // moved-from string need not be empty.
  const std::string raw = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  // In quarantine the tagged and inline steps drop every later chunk until end-of-stream
  // processing resets the state.
  state_ = State::quarantiningOversizedToolCall;
  hasExplicitInlineMarker_ = false;
  reject(Reason::resourceLimitExceeded, raw);
}

// ---- classification ----

std::optional<ToolCallProcessor::JSONToolIntent> ToolCallProcessor::inspectJSONToolIntent(std::string_view text) const {
  // Decides whether text the parser refused still looked like a JSON tool call, and why. Python
  // tags are removed, then the text is narrowed to what follows the first start tag and precedes
  // the next end tag before it is read as JSON.
  std::string prepared = detail::removeAll(text, kPythonTag);
  std::string_view s = detail::trim(prepared);
  if (!startTag_.empty())
    if (const auto p = s.find(startTag_); p != std::string_view::npos) s = s.substr(p + startTag_.size());
  if (!endTag_.empty())
    if (const auto p = s.find(endTag_); p != std::string_view::npos) s = s.substr(0, p);
  s = detail::trim(s);

  const auto value = readJSONContainer(s);
  if (value && value->isObject()) {
    const auto fnEntry = value->find("function");
    // A nested "function" object is read through; otherwise name and arguments are looked up on
    // the object itself.
    const platform::json::Value fn = fnEntry && fnEntry->isObject() ? *fnEntry : *value;
    std::optional<std::string> name, id;
    if (auto n = fn.find("name"); n && n->isString()) name = std::string(n->stringValue());
    // An id on the outer object wins over one inside "function".
    if (auto i = value->find("id"); i && i->isString()) id = std::string(i->stringValue());
    else if (auto j = fn.find("id"); j && j->isString()) id = std::string(j->stringValue());
    auto args = fn.find("arguments");
    if (!args) args = fn.find("parameters");
    // A named object without arguments shows no intent, while an empty name falls to the
    // missing-name case below.
    if (name && !name->empty()) {
      if (!args) return std::nullopt;
      bool objectLike = args->isObject();
      if (!objectLike && args->isString()) {
        const auto inner = readJSONContainer(args->stringValue());
        objectLike = inner && inner->isObject();
      }
      // Example: arguments {"a":1} give malformedSyntax, because the parser still refused the
      // text, while arguments "[1]" hold no object and give invalidArguments.
      return JSONToolIntent{objectLike ? Reason::malformedSyntax : Reason::invalidArguments, name, id};
    }
    if (name || args) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
    return std::nullopt;
  }
  // Text that is not readable JSON but quotes both "name" and an arguments key still counts as a
  // broken call.
  if (!value && contains(s, "\"name\"") && (contains(s, "\"arguments\"") || contains(s, "\"parameters\"")))
    return JSONToolIntent{Reason::malformedSyntax, std::nullopt, std::nullopt};
  return std::nullopt;
}

RejectedToolCall::Reason ToolCallProcessor::classifyCompletePayload(std::string_view text) const {
  if (const auto intent = inspectJSONToolIntent(text)) return intent->reason;
  // When no JSON intent is seen, an empty-name function tag means a missing name, and anything
  // else that got here is malformed syntax.
  return hasEmptyFunctionTag(text) ? Reason::missingToolName : Reason::malformedSyntax;
}

bool ToolCallProcessor::rejectInlinePayloadIfNeeded(std::string_view payload, bool explicitMarker) {
  const auto intent = inspectJSONToolIntent(payload);
  // Without an explicit marker, only text that looks like a JSON call is rejected, and false tells
  // the caller to release the text as answer; with a marker, any unparsed payload is rejected.
  if (!explicitMarker && !intent) return false;
  if (intent) reject(intent->reason, payload, intent->toolName, intent->callID);
  else reject(classifyCompletePayload(payload), payload);
  return true;
}

bool ToolCallProcessor::rejectBareJSONPayloadIfNeeded(std::string_view payload) {
  // Bare JSON is never rejected on syntax alone: without a call-like intent it stays answer text.
  const auto intent = inspectJSONToolIntent(payload);
  if (!intent) return false;
  reject(intent->reason, payload, intent->toolName, intent->callID);
  return true;
}

bool ToolCallProcessor::usesStructuralToolCallFrame() const {
  // When both tags equal the frame scanner's, a call's end is found structurally instead of at the
  // first end-tag match.
  return startTag_ == ToolCallFrameScanner::startTag && endTag_ == ToolCallFrameScanner::endTag;
}

// Removes protocol markup from text bound for the ordered response. Each exact marker goes first,
// a start tag together with everything through its next end tag, or the marker alone when no end
// tag follows. Then any near miss that agrees with a marker for its broken threshold is removed
// through the next > or ].
std::string ToolCallProcessor::stripProtocolSpans(std::string_view input) const {
  std::string_view markers[3];
  std::size_t count = 0;
  if (!startTag_.empty()) markers[count++] = startTag_;
  if (!endTag_.empty()) markers[count++] = endTag_;
  if (format_ == ToolCallFormat::llama3) markers[count++] = kPythonTag;
  bool any = false;
  // Quick exit: text holding none of the markers' first characters cannot contain any marker or
  // near miss.
  for (std::size_t m = 0; m < count && !any; ++m) any = contains(input, markers[m][0]);
  if (!any) return std::string(input);

  std::string text(input);
  for (std::size_t m = 0; m < count; ++m) {
    const std::string_view marker = markers[m];
    // The search restarts from the beginning after each erase, because erasing shifts the
    // positions; for example "a<tool_call>{}</tool_call>b" becomes "ab".
    for (std::size_t p = text.find(marker); p != std::string::npos; p = text.find(marker)) {
      std::size_t e = std::string::npos;
      if (marker == startTag_ && !endTag_.empty()) e = text.find(endTag_, p + marker.size());
      if (e != std::string::npos) text.erase(p, e + endTag_.size() - p);
      else text.erase(p, marker.size());
    }
    const std::size_t threshold = brokenThreshold(marker);
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == marker[0] && agreement(text, i, marker) >= threshold) {
        text.erase(i, attemptEnd(text, i) - i);
        // Continues without advancing so that the character which moved into position i is checked
        // as well.
        continue;
      }
      ++i;
    }
  }
  return text;
}

// ---- streaming ----

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processChunkOutputs(std::string_view chunk) {
  // Once set, ordered output stays on for the rest of this processor's life.
  orderedOutputEnabled_ = true;
  const std::size_t before = orderedOutputQueue_.size();
  const auto released = processChunk(chunk);
  // If the queue grew, the released pieces were already recorded one by one, and recording the
  // whole text again would duplicate it.
  if (orderedOutputQueue_.size() == before && released) recordResponse(stripProtocolSpans(*released));
  // The queue already holds these calls and rejections, so the per-kind lists are cleared so they
  // are not reported twice.
  toolCalls_.clear();
  rejectedToolCalls_.clear();
  return std::exchange(orderedOutputQueue_, {});
}

std::optional<std::string> ToolCallProcessor::processChunk(std::string_view chunk) {
  if (recoveryScanner_) {
    // A chunk the scanner claims is answered only through its outputs.
    if (!recoveryScanner_->consumeIfPassThrough(chunk)) return processRecoveryOutputs(recoveryScanner_->process(chunk));
    // A pass-through chunk in normal state is released directly when the format has no start tag
    // or one starting with < or [; otherwise the format's own step handles it.
    if (state_ == State::normal && (startTag_.empty() || startTag_[0] == '<' || startTag_[0] == '[')) {
      recordResponse(chunk);
      return nonEmpty(std::string(chunk));
    }
  }
  return startTag_.empty() ? processInlineChunk(chunk) : processTaggedChunk(chunk);
}

// Text the recovery scanner has already seen goes straight to the format's own
// step: handing it to the scanner again would split it the same way forever.
std::optional<std::string> ToolCallProcessor::processScannedChunk(std::string_view chunk) {
  return startTag_.empty() ? processInlineChunk(chunk) : processTaggedChunk(chunk);
}

// Text outputs go through the format's own step, protected text is released as is and queued,
// calls are appended and rejections recorded. The answer joins the released text in output order.
std::optional<std::string> ToolCallProcessor::processRecoveryOutputs(std::vector<TextToolCallRecoveryOutput> outputs) {
  // The scanner's events belong to the calls among these outputs, in order.
  auto events = recoveryScanner_->takeEvents();
  std::vector<bool> flags;
  std::string answer;
  for (auto& o : outputs) {
    if (auto* t = std::get_if<TextToolCallRecoveryOutput::Text>(&o.value)) {
      const auto r = startTag_.empty() ? processInlineChunk(t->text) : processTaggedChunk(t->text);
      if (r) answer += *r;
    } else if (auto* p = std::get_if<TextToolCallRecoveryOutput::ProtectedText>(&o.value)) {
      if (orderedOutputEnabled_ && !p->text.empty()) orderedOutputQueue_.push_back(Output{Output::Response{p->text}});
      answer += p->text;
    } else if (auto* c = std::get_if<TextToolCallRecoveryOutput::Call>(&o.value)) {
      flags.push_back(appendToolCall(c->call, c->rawText));
    } else if (auto* j = std::get_if<TextToolCallRecoveryOutput::Rejected>(&o.value)) {
      reject(j->reason, j->rawText, j->toolName);
    }
  }
  // Events and accepted flags are paired by position, as in collectRecoveryEvents.
  const std::size_t n = std::min(events.size(), flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    recoveryEvents_.push_back(std::move(events[i]));
    ++recoveredToolCallCount_;
  }
  return nonEmpty(std::move(answer));
}

// No start when neither the tag's first character nor, with bare JSON, a brace appears. The tag
// wins when its character comes first or there is no brace, and JSON wins when only a brace
// appears. When the brace comes first and the tag character also appears, JSON wins unless the
// scanner already sees that the brace opens no object.
ToolCallProcessor::TaggedStartMode ToolCallProcessor::taggedStartMode(std::string_view chunk, char startChar) const {
  const std::size_t start = chunk.find(startChar);
  if (!supportsBareJSONFallback_) return start == std::string_view::npos ? TaggedStartMode::noStart : TaggedStartMode::tagStart;
  const std::size_t brace = chunk.find('{');
  if (brace == std::string_view::npos)
    return start == std::string_view::npos ? TaggedStartMode::noStart : TaggedStartMode::tagStart;
  if (start != std::string_view::npos && start < brace) return TaggedStartMode::tagStart;
  if (start == std::string_view::npos) return TaggedStartMode::jsonStart;
  return jsonObjectScanner_.evaluatePrefix(chunk, brace) == JSONLeadingObjectScanner::PrefixState::notObject
             ? TaggedStartMode::tagStart
             : TaggedStartMode::jsonStart;
}

// Resets every per-candidate scanner and counter so nothing from an earlier candidate reaches the
// next; the buffer itself is left to the caller.
void ToolCallProcessor::enterCollecting(State state) {
  state_ = state;
  frameScanner_ = ToolCallFrameScanner::Incremental();
  objectSplitter_ = JSONLeadingObjectScanner::Incremental('{');
  endTagSearchFrom_ = 0;
  inlineLooksLikeObject_ = false;
  jsonCharacterCount_ = 0;
  jsonCountedBytes_ = 0;
}

std::optional<std::string> ToolCallProcessor::processTaggedChunk(std::string_view chunk) {
  // Only called when the start tag is non-empty, so the first character exists.
  const char startChar = startTag_[0];
  TaggedStartMode mode = TaggedStartMode::noStart;
  if (state_ == State::normal) {
    mode = taggedStartMode(chunk, startChar);
    if (mode == TaggedStartMode::noStart) {
      recordResponse(chunk);
      return nonEmpty(std::string(chunk));
    }
  }
  // Reached in quarantine without the normal-state test, so the chunk is dropped before it is
  // buffered.
  if (state_ == State::quarantiningOversizedToolCall) return std::nullopt;
  toolCallBuffer_.append(chunk);

  std::optional<std::string> leading;
  switch (state_) {
    case State::normal:
      if (mode == TaggedStartMode::jsonStart) {
        // Text before the brace is released, and the buffer starts exactly at the candidate
        // object.
        const std::size_t at = toolCallBuffer_.find('{');
        leading = nonEmpty(toolCallBuffer_.substr(0, at));
        toolCallBuffer_.erase(0, at);
        enterCollecting(State::collectingJSONToolCall);
        return processCollectingJSONToolCall(std::move(leading));
      } else {
        const std::size_t at = toolCallBuffer_.find(startChar);
        leading = nonEmpty(toolCallBuffer_.substr(0, at));
        toolCallBuffer_.erase(0, at);
        state_ = State::potentialToolCall;
      }
      // Falls through so that a start found in this chunk is examined at once, with the leading
      // text passed along.
      [[fallthrough]];
    case State::potentialToolCall: {
      auto released = scanTaggedStart(std::move(leading));
      // scanTaggedStart leaves the buffer starting at a full start tag or at a prefix of one; only
      // a full tag starts collection, and a prefix waits for more chunks.
      if (state_ == State::potentialToolCall && toolCallBuffer_.compare(0, startTag_.size(), startTag_) == 0) {
        enterCollecting(State::collectingToolCall);
        return collectingCheck(std::move(released));
      }
      return released;
    }
    case State::collectingToolCall:
      return collectingCheck(std::nullopt);
    case State::collectingJSONToolCall:
      return processCollectingJSONToolCall(std::nullopt);
    case State::quarantiningOversizedToolCall:
      break;
  }
  return std::nullopt;
}

// Walks the buffer from one occurrence of the tag's first character to the next. At a spot holding
// the whole tag, or a prefix of it that runs to the buffer's end, it releases what came before and
// stops with the buffer starting there. A near miss of the tag is rejected as malformed and left
// out of the release. When the buffer runs out, the rest is released and the state returns to
// normal.
std::optional<std::string> ToolCallProcessor::scanTaggedStart(std::optional<std::string> leading) {
  std::string answer;
  if (leading) {
    recordResponse(*leading);
    answer = std::move(*leading);
  }
  const std::string_view tag = startTag_;
  const char startChar = tag[0];
  bool brokenRejected = false;
  auto release = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    const std::string_view segment = std::string_view(toolCallBuffer_).substr(from, to - from);
    std::string stripped = stripProtocolSpans(segment);
    recordResponse(stripped);
    // After a broken marker has been rejected, the answer gets stripped text; before that it gets
    // the raw segment, while the queue always gets stripped text.
    if (brokenRejected) answer += stripped;
    else answer += segment;
  };
  std::size_t segmentStart = 0, pos = 0;
  for (;;) {
    const std::string_view rest = std::string_view(toolCallBuffer_).substr(pos);
    // Example with "<tool_call>": a buffer "<tool" is a prefix of the tag, so it stays buffered
    // waiting for the rest.
    if (tag.substr(0, rest.size()) == rest || rest.substr(0, tag.size()) == tag) {
      release(segmentStart, pos);
      toolCallBuffer_.erase(0, pos);
      return nonEmpty(std::move(answer));
    }
    std::size_t next = toolCallBuffer_.find(startChar, pos + 1);
    if (next == std::string::npos) next = toolCallBuffer_.size();
    if (auto attempt = protocolMarkerAttempt(std::string_view(toolCallBuffer_).substr(pos, next - pos), tag)) {
      release(segmentStart, pos);
      reject(Reason::malformedSyntax, *attempt);
      segmentStart = pos + attempt->size();
      brokenRejected = true;
    }
    pos = next;
    if (pos >= toolCallBuffer_.size()) {
      release(segmentStart, toolCallBuffer_.size());
      toolCallBuffer_.clear();
      state_ = State::normal;
      return nonEmpty(std::move(answer));
    }
  }
}

// Runs after each buffered chunk. An oversize buffer is rejected first; without an end tag nothing
// can close here; otherwise the end is found by the frame scanner or by a plain end-tag search.
std::optional<std::string> ToolCallProcessor::collectingCheck(std::optional<std::string> released) {
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
    rejectOversizedNativeBuffer();
    return released;
  }
  if (endTag_.empty()) return released;
  std::optional<std::size_t> end;
  if (usesStructuralToolCallFrame()) {
    end = frameScanner_.frameEnd(toolCallBuffer_);
  } else {
    const std::size_t p = toolCallBuffer_.find(endTag_, endTagSearchFrom_);
    if (p != std::string::npos) end = p + endTag_.size();
    else endTagSearchFrom_ = toolCallBuffer_.size() >= endTag_.size() ? toolCallBuffer_.size() - endTag_.size() + 1 : 0;
  }
  if (!end) return released;

  const std::string payload = toolCallBuffer_.substr(0, *end);
  const std::string trailing = toolCallBuffer_.substr(*end);
  toolCallBuffer_.clear();
  state_ = State::normal;
  // A closed payload tries the format's parser, then the recovery scanner, and is otherwise
  // rejected with a classified reason.
  if (auto call = parser_->parse(payload, toolSpecs())) {
    appendToolCall(*call, payload);
  } else if (recoveryScanner_) {
    if (auto recovered = recoveryScanner_->recoverCompletePayload(payload, false)) {
      // A one-element flag list pairs this single recovered call with the scanner's events.
      collectRecoveryEvents({appendToolCall(*recovered, payload)});
    } else {
      reject(classifyCompletePayload(payload), payload);
    }
  } else {
    reject(classifyCompletePayload(payload), payload);
  }
  if (trailing.empty()) return released;
  // Trailing text that may open another call goes to the format's step without passing the
  // recovery scanner a second time.
  if (contains(trailing, startTag_[0]) || (supportsBareJSONFallback_ && contains(trailing, '{')))
    return combine(std::move(released), processScannedChunk(trailing));
  recordResponse(trailing);
  return combine(std::move(released), trailing);
}

// Collects a bare JSON object that began at a brace. Everything is released as text once the
// candidate grows past maxJSONFallbackBufferLength characters, or when the scanner sees no object;
// in that case text containing a real start tag is rescanned. Once the object closes it is parsed;
// an unparsed object is rejected if it looks like a call and otherwise stays answer text.
std::optional<std::string> ToolCallProcessor::processCollectingJSONToolCall(std::optional<std::string> leading) {
  const char startChar = startTag_[0];
  auto releaseWhole = [&](std::string taken) -> std::optional<std::string> {
    std::string text = leading ? std::move(*leading) + taken : std::move(taken);
    recordResponse(stripProtocolSpans(text));
    return nonEmpty(std::move(text));
  };
  // Counted piece by piece so a long candidate is walked once.
  jsonCharacterCount_ += characterCount(std::string_view(toolCallBuffer_).substr(jsonCountedBytes_));
  jsonCountedBytes_ = toolCallBuffer_.size();
  // The limit is counted in characters, not bytes.
  if (jsonCharacterCount_ > maxJSONFallbackBufferLength) {
    state_ = State::normal;
    return releaseWhole(std::exchange(toolCallBuffer_, {}));
  }
  if (jsonObjectScanner_.evaluatePrefix(toolCallBuffer_) == JSONLeadingObjectScanner::PrefixState::notObject) {
    state_ = State::normal;
    std::string taken = std::exchange(toolCallBuffer_, {});
    if (contains(taken, startTag_)) {
      if (leading) recordResponse(*leading);
      return combine(std::move(leading), processScannedChunk(taken));
    }
    return releaseWhole(std::move(taken));
  }
  const auto split = objectSplitter_.split(toolCallBuffer_);
  // Leading text is recorded before any call from this object, which keeps the queue in stream
  // order.
  if (leading) recordResponse(*leading);
  // The object is still open, so only the leading text is released for now.
  if (!split) return leading;

  const std::string object(split->object);
  const std::string trailing(split->trailing);
  toolCallBuffer_.clear();
  state_ = State::normal;
  const bool trailingStarts = contains(trailing, startChar) || (supportsBareJSONFallback_ && contains(trailing, '{'));
  if (auto call = parser_->parse(object, toolSpecs())) {
    appendToolCall(*call, object);
    if (trailing.empty()) return leading;
    if (trailingStarts) return combine(std::move(leading), processScannedChunk(trailing));
    recordResponse(trailing);
    return combine(std::move(leading), trailing);
  }
  const bool rejected = rejectBareJSONPayloadIfNeeded(object);
  // A rejected object is left out of the answer, while one that is not rejected stays answer text.
  const std::string leftover = rejected ? std::string() : object;
  if (trailingStarts) {
    recordResponse(leftover);
    return combine(std::move(leading), combine(nonEmpty(leftover), processScannedChunk(trailing)));
  }
  recordResponse(leftover + trailing);
  return combine(std::move(leading), leftover + trailing);
}

// The path for formats without a start tag. In normal state, text before the first brace is
// released with python tags removed, and a tag there marks the candidate as explicit. The rest is
// buffered and settled. Chunks in the collecting states are appended to the buffer first.
std::optional<std::string> ToolCallProcessor::processInlineChunk(std::string_view chunk) {
  switch (state_) {
    case State::quarantiningOversizedToolCall:
      return std::nullopt;
    case State::normal: {
      const std::size_t brace = chunk.find('{');
      if (brace == std::string_view::npos) {
        // A python tag before any brace still marks the next candidate, which may start in a later
        // chunk.
        if (contains(chunk, kPythonTag)) hasExplicitInlineMarker_ = true;
        recordResponse(stripProtocolSpans(chunk));
        // The answer keeps the chunk as it came, while the queue gets the stripped text.
        return nonEmpty(std::string(chunk));
      }
      const std::string_view prefix = chunk.substr(0, brace);
      if (contains(prefix, kPythonTag)) hasExplicitInlineMarker_ = true;
      std::string released = detail::removeAll(prefix, kPythonTag);
      recordResponse(released);
      toolCallBuffer_.assign(chunk.substr(brace));
      enterCollecting(State::collectingToolCall);
      return combine(nonEmpty(std::move(released)), releaseInlineBuffer({}));
    }
    default:
      toolCallBuffer_.append(chunk);
      if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
        // An oversize buffer is rejected only after an explicit marker has been seen.
        if (hasExplicitInlineMarker_) {
          rejectOversizedNativeBuffer();
          return std::nullopt;
        }
        // Unannounced braces that never closed into a call are the answer's own text.
        std::string text = std::exchange(toolCallBuffer_, {});
        state_ = State::normal;
        recordResponse(stripProtocolSpans(text));
        return nonEmpty(std::move(text));
      }
      return releaseInlineBuffer({});
  }
}

// Settles the inline candidate as far as the buffer allows; answers the text it releases.
std::optional<std::string> ToolCallProcessor::releaseInlineBuffer(std::string) {
  // Without a marker, the buffer must first look like the start of a JSON object. An incomplete
  // buffer waits for more chunks, and once the buffer has been seen as an object the check is
  // skipped for later chunks.
  if (!hasExplicitInlineMarker_ && !inlineLooksLikeObject_) {
    const auto prefix = jsonObjectScanner_.evaluatePrefix(toolCallBuffer_);
    if (prefix == JSONLeadingObjectScanner::PrefixState::incomplete) return std::nullopt;
    if (prefix == JSONLeadingObjectScanner::PrefixState::notObject) {
      // A brace in prose: release through it and look again from the next one.
      std::string text = std::exchange(toolCallBuffer_, {});
      state_ = State::normal;
      // Example: for "{a} and {b", the head "{a} and " is released and "{b" goes back through the
      // inline step.
      const std::size_t next = text.find('{', 1);
      const std::string head = text.substr(0, next);
      recordResponse(stripProtocolSpans(head));
      if (next == std::string::npos) return nonEmpty(head);
      return combine(nonEmpty(head), processInlineChunk(std::string_view(text).substr(next)));
    }
    inlineLooksLikeObject_ = true;
  }
  const auto split = objectSplitter_.split(toolCallBuffer_);
  if (!split) return std::nullopt;
  const std::string object(split->object);
  const std::string trailing(split->trailing);
  // The marker is captured before the reset because the rejection check below needs it.
  const bool marker = hasExplicitInlineMarker_;
  toolCallBuffer_.clear();
  state_ = State::normal;
  hasExplicitInlineMarker_ = false;
  std::optional<std::string> answer;
  if (auto call = parser_->parse(object, toolSpecs())) {
    appendToolCall(*call, object);
  } else if (!rejectInlinePayloadIfNeeded(object, marker)) {
    recordResponse(object);
    answer = object;
  }
  // Trailing text goes back through the inline step in normal state, so it may start another
  // candidate.
  if (!trailing.empty()) answer = combine(std::move(answer), processInlineChunk(trailing));
  return answer;
}

// ---- end of stream ----

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processEOSOutputs() {
  orderedOutputEnabled_ = true;
  // The recovery scanner is flushed first, so its calls come before those settled from the native
  // buffer.
  if (recoveryScanner_) processRecoveryOutputs(recoveryScanner_->finish());
  std::optional<std::vector<Output>> special;
  if (format_ == ToolCallFormat::lfm2) special = processLFM2EOSOutputs();
  else if (format_ == ToolCallFormat::mistral) special = processMistralEOSOutputs();
  // Each special handler returns nullopt when nothing is buffered, and the general path runs
  // instead.
  if (special) return std::move(*special);

  const std::size_t before = orderedOutputQueue_.size();
  const auto text = processNativeEOS(true);
  if (orderedOutputQueue_.size() == before && text)
    recordResponse(stripProtocolSpans(startTag_.empty() ? *text : textBeforeUnterminatedStartTag(*text)));
  toolCalls_.clear();
  rejectedToolCalls_.clear();
  return std::exchange(orderedOutputQueue_, {});
}

// The variant without the queue: recovered text is joined with the native residue, and
// returnBufferedText decides whether an unaccepted, unrejected residue is handed back.
std::optional<std::string> ToolCallProcessor::processEOS(bool returnBufferedText) {
  std::optional<std::string> recovered;
  if (recoveryScanner_) recovered = processRecoveryOutputs(recoveryScanner_->finish());
  return combine(std::move(recovered), processNativeEOS(returnBufferedText));
}

// Skips complete start and end pairs and cuts at the first start tag with no end tag after it, or
// at the first start tag when there is no end tag. Example with tags "<s>" and "</s>":
// "a<s>x</s>b<s>y" gives "a<s>x</s>b".
std::string ToolCallProcessor::textBeforeUnterminatedStartTag(std::string_view text) const {
  std::size_t from = 0;
  for (;;) {
    const std::size_t s = text.find(startTag_, from);
    if (s == std::string_view::npos) return std::string(text);
    if (endTag_.empty()) return std::string(text.substr(0, s));
    const std::size_t e = text.find(endTag_, s + startTag_.size());
    if (e == std::string_view::npos) return std::string(text.substr(0, s));
    from = e + endTag_.size();
  }
}

std::optional<std::string> ToolCallProcessor::processNativeEOS(bool returnBufferedText) {
  const State state = state_;
  // The quarantined call was already rejected when it overflowed, so its remainder is dropped
  // silently.
  if (state == State::quarantiningOversizedToolCall) {
    state_ = State::normal;
    toolCallBuffer_.clear();
    hasExplicitInlineMarker_ = false;
    return std::nullopt;
  }
  if (state == State::normal) return std::nullopt;
  if (toolCallBuffer_.empty()) {
    state_ = State::normal;
    hasExplicitInlineMarker_ = false;
    return std::nullopt;
  }
  const std::string residual = std::exchange(toolCallBuffer_, {});
  const bool marker = hasExplicitInlineMarker_;
  bool found = false, rejected = false;
  // Tries parseEOS first, then recovery, then a rejection reason that depends on the state the
  // stream ended in.
  const auto calls = parser_->parseEOS(residual, toolSpecs());
  if (!calls.empty()) {
    appendToolCalls(calls, residual);
    found = true;
  } else if (recoveryScanner_) {
    const auto recovered = recoveryScanner_->recoverEOSPayloads(residual);
    if (!recovered.empty()) {
      collectRecoveryEvents(appendToolCalls(recovered, residual));
      found = true;
    }
  }
  if (!found) {
    if (const auto reason = rejectionReasonForResidual(residual, state, marker)) {
      reject(*reason, residual);
      rejected = true;
    }
  }
  state_ = State::normal;
  hasExplicitInlineMarker_ = false;
  // Residue is handed back only if it neither yielded a call nor was rejected.
  if (returnBufferedText && !found && !rejected) return residual;
  return std::nullopt;
}

// In potentialToolCall, only a near miss of the start tag is reported: incomplete while the
// residue is still a tag prefix, otherwise malformed. While collecting a tagged call, residue with
// the end tag is classified and any other residue is incomplete. Inline or bare-JSON residue is
// reported only if it looks like a JSON call, or always after an explicit marker. Such residue is
// classified if its leading object closes and is incomplete if it does not.
std::optional<RejectedToolCall::Reason> ToolCallProcessor::rejectionReasonForResidual(std::string_view residual,
                                                                                      State state,
                                                                                      bool explicitInlineMarker) const {
  auto objectRule = [&] {
    return jsonObjectScanner_.splitLeadingObject(residual) ? classifyCompletePayload(residual)
                                                           : Reason::incompleteOutput;
  };
  switch (state) {
    case State::normal:
    case State::quarantiningOversizedToolCall:
      return std::nullopt;
    case State::potentialToolCall:
      if (!startTag_.empty() && protocolMarkerAttempt(residual, startTag_))
        return partialMatch(residual, startTag_) ? Reason::incompleteOutput : Reason::malformedSyntax;
      return std::nullopt;
    case State::collectingToolCall:
      if (!startTag_.empty()) {
        if (!endTag_.empty() && contains(residual, endTag_)) return classifyCompletePayload(residual);
        return Reason::incompleteOutput;
      }
      if (explicitInlineMarker) return objectRule();
      [[fallthrough]];
    case State::collectingJSONToolCall:
      if (!inspectJSONToolIntent(residual)) return std::nullopt;
      return objectRule();
  }
  return std::nullopt;
}

// Queues leftover text piece by piece. Text before a near-miss start marker is cut and stripped,
// the attempt itself is rejected as malformed, and the rest is handled the same way.
void ToolCallProcessor::recordEOSResidualOutputs(std::string_view text) {
  if (!startTag_.empty()) {
    if (const auto attempt = protocolMarkerAttempt(text, startTag_)) {
      // The attempt is searched for again to find where it begins within text.
      const std::size_t p = text.find(*attempt);
      if (p != std::string_view::npos) {
        recordResponse(stripProtocolSpans(textBeforeUnterminatedStartTag(text.substr(0, p))));
        reject(Reason::malformedSyntax, *attempt);
        recordEOSResidualOutputs(text.substr(p + attempt->size()));
        return;
      }
    }
    recordResponse(stripProtocolSpans(textBeforeUnterminatedStartTag(text)));
    return;
  }
  recordResponse(stripProtocolSpans(text));
}

// Handles a buffer starting with [TOOL_CALLS]. From each marker, the first complete JSON object
// after it ends one payload, and another payload follows only if the marker comes again right
// away. A marker with no complete object after it is rejected as incomplete and stops the loop. A
// buffer without the leading marker is all residue.
std::optional<std::vector<ToolCallProcessor::Output>> ToolCallProcessor::processMistralEOSOutputs() {
  if (state_ == State::normal || state_ == State::quarantiningOversizedToolCall || toolCallBuffer_.empty())
    return std::nullopt;
  constexpr std::string_view marker = "[TOOL_CALLS]";
  const std::string buffer = std::exchange(toolCallBuffer_, {});
  state_ = State::normal;
  std::string_view remainder = buffer;
  if (remainder.substr(0, marker.size()) == marker) {
    std::string_view rest = remainder;
    remainder = {};
    for (;;) {
      const std::size_t brace = rest.find('{');
      const auto split = brace == std::string_view::npos ? std::nullopt
                                                         : jsonObjectScanner_.splitLeadingObject(rest.substr(brace));
      if (!split) {
        reject(Reason::incompleteOutput, rest);
        break;
      }
      // Turns the object's end back into an offset within rest, so the payload runs from the
      // marker through the object's last character.
      const std::size_t end = static_cast<std::size_t>(split->object.data() + split->object.size() - rest.data());
      const std::string_view payload = rest.substr(0, end);
      auto call = parser_->parse(payload, toolSpecs());
      if (!call && recoveryScanner_) call = recoveryScanner_->recoverCompletePayload(payload, false);
      if (call) collectRecoveryEvents({appendToolCall(*call, payload)});
      else reject(classifyCompletePayload(payload), payload);
      rest = rest.substr(end);
      if (rest.substr(0, marker.size()) != marker) {
        remainder = rest;
        break;
      }
    }
  }
  if (!remainder.empty()) recordEOSResidualOutputs(remainder);
  toolCalls_.clear();
  rejectedToolCalls_.clear();
  return std::exchange(orderedOutputQueue_, {});
}

// For each start tag, the payload runs through the close of the first top-level '[' after it. Text
// before each payload and after the last one is recorded as residue, and an unclosed list rejects
// the rest as incomplete.
std::optional<std::vector<ToolCallProcessor::Output>> ToolCallProcessor::processLFM2EOSOutputs() {
  if (state_ == State::normal || state_ == State::quarantiningOversizedToolCall || toolCallBuffer_.empty() ||
      startTag_.empty())
    return std::nullopt;
  // Static, so it is built once and shared by every processor.
  static const StructuredTextScanner listScanner("'\"");
  const std::string buffer = std::exchange(toolCallBuffer_, {});
  state_ = State::normal;
  std::string_view rest = buffer;
  std::string_view remainder;
  for (;;) {
    const std::size_t s = rest.find(startTag_);
    if (s == std::string_view::npos) {
      remainder = rest;
      break;
    }
    // Text before the tag is recorded before the call, which keeps the queue in stream order.
    recordEOSResidualOutputs(rest.substr(0, s));
    const std::string_view after = rest.substr(s + startTag_.size());
    const auto open = listScanner.firstTopLevelIndex('[', after);
    const auto close = open ? listScanner.endOfGroup(after, *open) : std::nullopt;
    if (!close) {
      reject(Reason::incompleteOutput, rest.substr(s));
      break;
    }
    // Example: a tag of 20 characters at offset 3 whose list closes at 14 within after gives end =
    // 3 + 20 + 14 + 1 = 38, one past the ']'.
    const std::size_t end = s + startTag_.size() + *close + 1;
    const std::string_view payload = rest.substr(s, end - s);
    if (auto call = parser_->parse(payload, toolSpecs())) appendToolCall(*call, payload);
    else reject(classifyCompletePayload(payload), payload);
    rest = rest.substr(end);
  }
  if (!remainder.empty()) recordEOSResidualOutputs(remainder);
  toolCalls_.clear();
  rejectedToolCalls_.clear();
  return std::exchange(orderedOutputQueue_, {});
}

// Each drain hands over the accumulated list and leaves it empty; after an Outputs entry point
// these lists are already cleared, and the queue alone carries the results.
std::vector<ToolCall> ToolCallProcessor::drainToolCalls() { return std::exchange(toolCalls_, {}); }
std::vector<RejectedToolCall> ToolCallProcessor::drainRejectedToolCalls() { return std::exchange(rejectedToolCalls_, {}); }
std::vector<ToolCallRecoveryEvent> ToolCallProcessor::drainRecoveryEvents() { return std::exchange(recoveryEvents_, {}); }

}  // namespace orvane
