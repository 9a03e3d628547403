/*
 * Builds one table from op name to gradient rule on the first call, filled by each rule group, and
 * returns nullptr for names it lacks.
 */
#include "Platform/Array/Autodiff/Tape.h"

namespace mx::autodiff {

Rule find_rule(std::string_view op) {
  static const RuleTable table = [] {
    RuleTable t;
    add_elementwise_rules(t);
    add_shape_rules(t);
    add_reduction_rules(t);
    add_linalg_rules(t);
    add_indexing_rules(t);
    add_scan_rules(t);
    add_complex_rules(t);
    return t;
  }();
  auto it = table.find(op);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace mx::autodiff
