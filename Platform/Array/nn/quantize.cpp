/*
 * Walks a module tree and asks a predicate for settings for each quantizable module. Each
 * replacement is built through that module's own to_quantized, and all of them are swapped into
 * the model in one update. The second quantize wraps one fixed setting and an optional filter into
 * the predicate form.
 */
#include "Platform/Array/nn/quantize.h"

namespace mx::nn {

bool is_quantizable(const Module& module) {
  return dynamic_cast<const Quantizable*>(&module) != nullptr && dynamic_cast<const Quantized*>(&module) == nullptr;
}

ModulePtr quantize_single(const ModulePtr& module, int group_size, int bits, QuantizationMode mode) {
  if (!module || !is_quantizable(*module)) return nullptr;
  return dynamic_cast<Quantizable&>(*module).to_quantized(group_size, bits, mode);
}

std::vector<std::string> quantize(Module& model, const QuantizePredicate& predicate) {
  std::vector<std::pair<std::string, ModulePtr>> replacements;
  std::vector<std::string> paths;
  for (auto& [path, module] : model.named_modules()) {
    // The empty path is the root model itself, which is never replaced.
    if (path.empty() || !is_quantizable(*module)) continue;
    // Below a module being replaced, the replacement's own tree counts.
    bool inside = false;
    // Skips descendants of an already chosen path: "a.b" covers "a.b.c", but the dot check keeps
    // it from covering "a.bc".
    for (const auto& p : paths)
      if (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '.') inside = true;
    if (inside) continue;
    const auto spec = predicate(path, *module);
    if (!spec) continue;
    replacements.emplace_back(path, quantize_single(module, spec->group_size, spec->bits, spec->mode));
    paths.push_back(path);
  }
  // Replacements are applied only after the walk, so the module list being iterated is not changed
  // midway.
  if (!replacements.empty()) model.update(ModuleChildren::unflattened(replacements), VerifyUpdate::none);
  return paths;
}

std::vector<std::string> quantize(Module& model, int group_size, int bits, QuantizationMode mode,
                                  const std::function<bool(const std::string&, Module&)>& filter) {
  const QuantizationSpec spec{group_size, bits, mode};
  return quantize(model, [&](const std::string& path, Module& m) -> std::optional<QuantizationSpec> {
    if (filter && !filter(path, m)) return std::nullopt;
    return spec;
  });
}

}  // namespace mx::nn
