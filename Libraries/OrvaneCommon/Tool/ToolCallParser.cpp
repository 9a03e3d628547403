/*
 * Splits a buffered tail of model output into per-call pieces at the parser's start tag and hands
 * each piece to the dialect's parse, keeping the calls that come back.
 */
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"

namespace orvane {

std::vector<std::string_view> splitAtTag(std::string_view buffer, std::string_view tag) {
  std::vector<std::string_view> pieces;
  // An empty tag would match at every position, so a non-empty buffer is kept as a single piece.
  if (tag.empty()) {
    if (!buffer.empty()) pieces.push_back(buffer);
    return pieces;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = buffer.find(tag, pos);
    // Example: buffer "a<t>b<t>" with tag "<t>" gives the pieces "a" and "b"; the empty piece
    // after the last tag is dropped.
    const std::string_view piece = buffer.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    pos = at + tag.size();
  }
  return pieces;
}

std::vector<ToolCall> ToolCallParser::parseEOS(std::string_view buffer, const ToolSpecs& tools) const {
  std::vector<ToolCall> calls;
  if (!startTag()) {
    if (auto c = parse(buffer, tools)) calls.push_back(std::move(*c));
    return calls;
  }
  // Text before the first start tag is parsed too, as its own piece.
  for (const auto piece : splitAtTag(buffer, *startTag()))
    if (auto c = parse(piece, tools)) calls.push_back(std::move(*c));
  return calls;
}

}  // namespace orvane
