/*
 * Implements the module tree: nested key/value trees with dotted-path flattening, lazily
 * initialised parameters guarded by one process-wide recursive mutex, and Module. Each of a
 * Module's ordered slots holds either a Parameter pointer or a child field reached through a
 * ChildAccess. The traversals (parameters, children, leaf_modules, named_modules, visit) walk
 * slots in registration order and build dotted keys such as "layers.0.weight" with child_key.
 * Updating from nested weights checks each module's arrays before assigning them, recurses into
 * children, and can report unused keys. Updating from a module tree replaces children or descends
 * into them. Freezing and training mode are pushed down the tree through each child's own methods.
 */
#include "Platform/Array/nn/module.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "Platform/Array/Detail/layout.h"

namespace mx::nn {

// ---- nested trees

template <class T>
const NestedItem<T>* NestedDictionary<T>::find(std::string_view key) const {
  // A linear scan keeps insertion order, which flattened() and the update loops rely on; lookups
  // cost one comparison per entry.
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

template <class T>
NestedItem<T>* NestedDictionary<T>::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

template <class T>
NestedItem<T>& NestedDictionary<T>::operator[](std::string_view key) {
  // Returns the existing entry or appends an empty one, so reading through operator[] can grow the
  // dictionary.
  if (auto* item = find(key)) return *item;
  entries_.emplace_back(std::string(key), NestedItem<T>{});
  return entries_.back().second;
}

template <class T>
void NestedDictionary<T>::insert(std::string key, NestedItem<T> item) {
  // A repeated key replaces the item in place and keeps its original position.
  if (auto* existing = find(key)) {
    *existing = std::move(item);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(item));
}

namespace {

template <class T>
void flatten_into(const NestedItem<T>& item, const std::string& prefix, std::vector<std::pair<std::string, T>>& out) {
  // Values emit the accumulated prefix, list elements add their index and dictionary entries add
  // their key, so {layers: [{weight}]} yields "layers.0.weight". None items and empty containers
  // emit nothing.
  if (const T* v = item.as_value()) {
    out.emplace_back(prefix, *v);
  } else if (const auto* list = item.as_list()) {
    for (size_t i = 0; i < list->size(); ++i) flatten_into((*list)[i], prefix + "." + std::to_string(i), out);
  } else if (const auto* dict = item.as_dict()) {
    for (const auto& [k, v] : *dict) flatten_into(v, prefix.empty() ? k : prefix + "." + k, out);
  }
}

// A path component that indexes a list: decimal digits only, no leading zero.
std::optional<size_t> list_index(std::string_view part) {
  // Empty parts, parts longer than nine digits (so n cannot overflow) and parts with a leading
  // zero are rejected. Thus "01" stays a dictionary key, while "0" and "12" index a list.
  if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

// Lists of checkpoint layers are dense and short; a larger index is a corrupt key.
constexpr size_t kMaxListIndex = 1 << 20;

template <class T>
void insert_path(NestedItem<T>& root, const std::vector<std::string_view>& parts, size_t at, const T& value,
                 const std::string& key) {
  // At the end of the path the value is stored. A slot that already holds anything means two keys
  // collide, whether an earlier value or a subtree from a longer key, as with "a.b" and then
  // "a.b.c".
  if (at == parts.size()) {
    if (!root.is_none())
      throw std::invalid_argument("[unflatten] The key " + key + " is given twice or also names a subtree.");
    root.value = value;
    return;
  }
  const std::string_view part = parts[at];
  if (part.empty()) throw std::invalid_argument("[unflatten] The key \"" + key + "\" has an empty component.");
  const auto index = list_index(part);
  // The first numeric part at a position creates a list and the first word creates a dictionary.
  // Later keys must agree with whichever container was made first.
  if (index) {
    if (*index >= kMaxListIndex)
      throw std::invalid_argument("[unflatten] The key " + key + " has a list index that is too large.");
    if (root.is_none()) root.value = typename NestedItem<T>::List{};
    auto* list = root.as_list();
    if (!list) throw std::invalid_argument("[unflatten] The key " + key + " indexes a dictionary with a number.");
    // Lists grow to reach the index and leave none entries in the gaps; the key "x.3" alone makes
    // a list of four with three empty entries.
    if (list->size() <= *index) list->resize(*index + 1);
    insert_path((*list)[*index], parts, at + 1, value, key);
  } else {
    if (root.is_none()) root.value = NestedDictionary<T>{};
    auto* dict = root.as_dict();
    if (!dict) throw std::invalid_argument("[unflatten] The key " + key + " names a list entry by a word.");
    insert_path((*dict)[part], parts, at + 1, value, key);
  }
}

}  // namespace

template <class T>
std::vector<std::pair<std::string, T>> NestedDictionary<T>::flattened() const {
  std::vector<std::pair<std::string, T>> out;
  for (const auto& [k, v] : entries_) flatten_into(v, k, out);
  return out;
}

template <class T>
NestedDictionary<T> NestedDictionary<T>::unflattened(const std::vector<std::pair<std::string, T>>& items) {
  NestedItem<T> root{NestedDictionary<T>{}};
  std::vector<std::string_view> parts;
  for (const auto& [key, value] : items) {
    parts.clear();
    std::string_view rest(key);
    // Splits on every dot and keeps empty parts, so "a..b" or a trailing dot reaches insert_path
    // as an empty component and throws.
    for (;;) {
      const size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // The root is a dictionary, so a leading index such as "0.weight" has no list to go into.
    if (list_index(parts[0]))
      throw std::invalid_argument("[unflatten] The key " + key + " starts with a list index.");
    insert_path(root, parts, 0, value, key);
  }
  // insert_path only descends into the root dictionary and never replaces it, so as_dict is not
  // null here.
  return std::move(*root.as_dict());
}

// The member templates are defined in this file, so these two instantiations are the ones other
// translation units can use.
template class NestedDictionary<array>;
template class NestedDictionary<ModulePtr>;

// ---- parameters

namespace {
std::recursive_mutex& materialize_mutex() {
  // One recursive mutex serialises set, defer, reset and lazy initialisation for every Parameter.
  // Recursion is needed because an initialiser can read another deferred parameter on the same
  // thread, as QuantizedLinear's re-deferred bias does.
  static std::recursive_mutex m;
  return m;
}
// Joins path parts and an optional last part with dots and skips empty sides; {"encoder",
// "layers"} with "weight" gives "encoder.layers.weight".
std::string join(const Module::Path& path, const std::string& last = {}) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  if (!last.empty()) {
    if (!out.empty()) out += '.';
    out += last;
  }
  return out;
}
std::string shape_text(const Shape& s) { return mx::detail::shape_string(s); }
}  // namespace

Parameter::Parameter(array value)
    : value_(std::move(value)), shape_(value_.shape()), dtype_(value_.dtype()), present_(true) {}

Parameter::Parameter(Shape shape, Dtype dtype, Initializer init)
    : init_(std::move(init)), shape_(std::move(shape)), dtype_(dtype), present_(true), pending_(true) {}

// Shape and dtype come from the new value, so assignment can change the parameter's shape.
// pending_ is cleared with release order only after the value and initialiser are in place.
Parameter& Parameter::operator=(array value) {
  if (!value.valid()) throw std::invalid_argument("[Parameter] Cannot set a parameter to an empty array.");
  std::lock_guard lock(materialize_mutex());
  shape_ = value.shape();
  dtype_ = value.dtype();
  value_ = std::move(value);
  init_ = nullptr;  // drops whatever a deferred initialiser held
  present_ = true;
  pending_.store(false, std::memory_order_release);
  return *this;
}

// Records the declared shape and dtype; materialize later checks the initialiser's result against
// both.
void Parameter::defer(Shape shape, Dtype dtype, Initializer init) {
  std::lock_guard lock(materialize_mutex());
  value_ = array();
  init_ = std::move(init);
  shape_ = std::move(shape);
  dtype_ = dtype;
  present_ = true;
  pending_.store(true, std::memory_order_release);
}

// Leaves the parameter absent, with no value, no initialiser and an empty shape.
void Parameter::reset() {
  std::lock_guard lock(materialize_mutex());
  value_ = array();
  init_ = nullptr;
  shape_ = {};
  present_ = false;
  pending_.store(false, std::memory_order_release);
}

// The flag is rechecked under the lock, so when several threads reach a pending parameter only the
// first runs the initialiser. If the result has another shape or dtype, it throws while the
// parameter is still pending with its initialiser kept.
void Parameter::materialize() const {
  std::lock_guard lock(materialize_mutex());
  if (!pending_.load(std::memory_order_relaxed)) return;
  array v = init_();
  if (v.shape() != shape_ || v.dtype() != dtype_)
    throw std::logic_error("[Parameter] The initialiser made " + shape_text(v.shape()) + " " +
                           std::string(dtype_to_string(v.dtype())) + " for a parameter of " + shape_text(shape_) +
                           " " + std::string(dtype_to_string(dtype_)) + ".");
  value_ = std::move(v);
  init_ = nullptr;
  pending_.store(false, std::memory_order_release);
}

void Parameter::throw_absent() { throw std::logic_error("[Parameter] The parameter holds no value."); }

// ---- module tree

Module::~Module() = default;

std::string Module::name() const {
  // Demangles the dynamic type name through the Itanium C++ ABI call and strips namespaces. If
  // demangling fails, the mangled name is used; free releases the buffer the call allocated, and
  // is harmless on null.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // "mx::nn::Linear" -> "Linear"
  const size_t colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

void Module::register_parameter(std::string key, Parameter& parameter) {
  // Parameters and children share one key space, so a parameter cannot reuse a child's key. The
  // slot stores the Parameter's address, which must stay valid for the module's lifetime.
  if (find_slot(key)) throw std::logic_error("[Module] The key " + key + " is registered twice in " + name() + ".");
  slots_.push_back(Slot{std::move(key), &parameter, nullptr, nullptr, false});
}

void Module::add_child_slot(std::string key, void* field, const detail::ChildAccess& access, bool list) {
  // field is opaque and is only read through access. list marks slots whose children are indexed,
  // which adds the index to their keys.
  if (find_slot(key)) throw std::logic_error("[Module] The key " + key + " is registered twice in " + name() + ".");
  slots_.push_back(Slot{std::move(key), nullptr, field, &access, list});
}

const Module::Slot* Module::find_slot(std::string_view key) const {
  for (const auto& s : slots_)
    if (s.key == key) return &s;
  return nullptr;
}

// fn(slot, index or -1 for a single child, child) for each present child.
template <class F>
void Module::for_each_child(F&& fn) const {
  // Parameter slots are skipped and null children are not reported. A single-child slot passes
  // index -1, so child_key adds no number.
  for (const auto& s : slots_) {
    if (s.parameter) continue;
    const size_t n = s.access->size(s.field);
    for (size_t i = 0; i < n; ++i)
      if (auto child = s.access->get(s.field, i)) fn(s, s.list ? int64_t(i) : int64_t(-1), child);
  }
}

namespace {

// Prefix "encoder", key "layers" and index 2 give "encoder.layers.2"; index -1 gives
// "encoder.layers".
std::string child_key(const std::string& prefix, const std::string& key, int64_t index) {
  std::string out = prefix;
  if (!out.empty()) out += '.';
  out += key;
  if (index >= 0) {
    out += '.';
    out += std::to_string(index);
  }
  return out;
}

void collect_parameters(const Module& m, bool trainable_only, ModuleParameters& out);

}  // namespace

// Covers only this module's present parameters, in registration order, and not its children.
std::vector<std::pair<std::string, array>> Module::local_parameters() const {
  std::vector<std::pair<std::string, array>> out;
  for (const auto& s : slots_)
    if (s.parameter && s.parameter->has_value()) out.emplace_back(s.key, s.parameter->value());
  return out;
}

Module::Items Module::items() const {
  Items out;
  // Unlike children(), null children are kept: list slots list every entry, and a single slot is
  // listed even when empty.
  for (const auto& s : slots_) {
    if (s.parameter) {
      if (s.parameter->has_value()) out.parameters.emplace_back(s.key, s.parameter->value());
    } else if (s.list) {
      std::vector<ModulePtr> list;
      for (size_t i = 0, n = s.access->size(s.field); i < n; ++i) list.push_back(s.access->get(s.field, i));
      out.module_lists.emplace_back(s.key, std::move(list));
    } else {
      out.modules.emplace_back(s.key, s.access->get(s.field, 0));
    }
  }
  return out;
}

ModuleParameters Module::parameters() const {
  ModuleParameters out;
  collect_parameters(*this, false, out);
  return out;
}

ModuleParameters Module::trainable_parameters() const {
  ModuleParameters out;
  collect_parameters(*this, true, out);
  return out;
}

namespace {

void collect_parameters(const Module& m, bool trainable_only, ModuleParameters& out) {
  std::vector<std::pair<std::string, array>> flat;
  // visit_parameters is non-const, hence the cast.
  const_cast<Module&>(m).visit_parameters([&](const std::string& path, Parameter& p) {
    // trainable_only drops frozen parameters; the dotted paths are then rebuilt into a nested tree
    // by unflattened.
    if (!trainable_only || !p.frozen()) flat.emplace_back(path, p.value());
  });
  out = ModuleParameters::unflattened(flat);
}

}  // namespace

ModuleChildren Module::children() const {
  ModuleChildren out;
  for (const auto& s : slots_) {
    if (s.parameter) continue;
    if (s.list) {
      NestedItem<ModulePtr>::List list;
      for (size_t i = 0, n = s.access->size(s.field); i < n; ++i) {
        auto child = s.access->get(s.field, i);
        // Null list entries become none items so positions still match indices; absent single
        // children are left out.
        list.push_back(child ? NestedItem<ModulePtr>(child) : NestedItem<ModulePtr>());
      }
      out.insert(s.key, std::move(list));
    } else if (auto child = s.access->get(s.field, 0)) {
      out.insert(s.key, child);
    }
  }
  return out;
}

ModuleChildren Module::leaf_modules() const {
  std::vector<std::pair<std::string, ModulePtr>> flat;
  std::function<void(const Module&, const std::string&)> walk = [&](const Module& m, const std::string& prefix) {
    m.for_each_child([&](const Slot& s, int64_t index, const ModulePtr& child) {
      const std::string path = child_key(prefix, s.key, index);
      bool has_children = false;
      // A child is a leaf when it has no present children of its own. Called on a Sequential
      // holding two Linear layers, this yields "layers.0" and "layers.1".
      child->for_each_child([&](const Slot&, int64_t, const ModulePtr&) { has_children = true; });
      if (has_children) walk(*child, path);
      else flat.emplace_back(path, child);
    });
  };
  walk(*this, "");
  return ModuleChildren::unflattened(flat);
}

std::vector<std::pair<std::string, ModulePtr>> Module::named_modules() {
  std::vector<std::pair<std::string, ModulePtr>> out;
  // The walk is pre-order, so every module appears before its descendants.
  out.emplace_back("", weak_from_this().lock());
  std::function<void(const Module&, const std::string&)> walk = [&](const Module& m, const std::string& prefix) {
    m.for_each_child([&](const Slot& s, int64_t index, const ModulePtr& child) {
      const std::string path = child_key(prefix, s.key, index);
      out.emplace_back(path, child);
      walk(*child, path);
    });
  };
  walk(*this, "");
  if (!out.front().second) out.erase(out.begin());  // not shared-owned: only the descendants
  return out;
}

void Module::visit(const std::function<void(const std::string&, Module&)>& fn) {
  std::function<void(Module&, const std::string&)> walk = [&](Module& m, const std::string& prefix) {
    // fn runs on each parent before its children, starting with the root at the empty path.
    fn(prefix, m);
    m.for_each_child(
        [&](const Slot& s, int64_t index, const ModulePtr& child) { walk(*child, child_key(prefix, s.key, index)); });
  };
  walk(*this, "");
}

void Module::visit_parameters(const std::function<void(const std::string&, Parameter&)>& fn) {
  std::function<void(Module&, const std::string&)> walk = [&](Module& m, const std::string& prefix) {
    for (const auto& s : m.slots_) {
      if (s.parameter) {
        // Absent parameters are skipped, so an unset optional bias never appears in parameters(),
        // parameter_count or innerState.
        if (s.parameter->has_value()) fn(child_key(prefix, s.key, -1), *s.parameter);
        continue;
      }
      const size_t n = s.access->size(s.field);
      for (size_t i = 0; i < n; ++i)
        if (auto child = s.access->get(s.field, i)) walk(*child, child_key(prefix, s.key, s.list ? int64_t(i) : -1));
    }
  };
  walk(*this, "");
}

size_t Module::parameter_count() const {
  size_t n = 0;
  // Sums the element counts of each parameter's shape; a Linear(4, 3) with bias gives 12 + 3 = 15.
  const_cast<Module&>(*this).visit_parameters([&](const std::string&, Parameter& p) { n += shape_size(p.shape()); });
  return n;
}

std::vector<array> Module::innerState() const {
  std::vector<array> out;
  // Values come out in the same pre-order, registration-ordered sequence as the dotted paths of
  // visit_parameters.
  const_cast<Module&>(*this).visit_parameters([&](const std::string&, Parameter& p) { out.push_back(p.value()); });
  return out;
}

// ---- parameter update

namespace {

const char* item_kind(const NestedItem<array>& item) {
  if (item.as_value()) return "an array";
  if (item.as_list()) return "a list";
  if (item.as_dict()) return "a dictionary";
  return "nothing";
}

[[noreturn]] void throw_unhandled(const Module::Path& path, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& details, const std::string& module_name) {
  std::string message = "Unhandled keys in " + module_name + ":";
  // Each key is followed by its detail, a space and the shape text. The error's key is the first
  // unused path, or the module path when the list is empty.
  for (size_t i = 0; i < keys.size(); ++i) message += (i ? ", " : " ") + keys[i] + details[i];
  message += " (no parameter of the model has these names)";
  throw UpdateError(UpdateError::Kind::unhandledKeys, keys.empty() ? join(path) : keys.front(), message);
}

// Every array below an unused key, each with its full path and shape.
void unused_paths(const NestedItem<array>& item, const std::string& prefix, std::vector<std::string>& keys,
                  std::vector<std::string>& details) {
  std::vector<std::pair<std::string, array>> flat;
  // Expands an unused subtree to its arrays so each one is reported by its full path; an empty
  // subtree adds nothing.
  flatten_into(item, prefix, flat);
  if (flat.empty()) return;
  for (const auto& [k, v] : flat) {
    keys.push_back(k);
    std::string detail(1, ' ');
    detail += shape_text(v.shape());
    details.push_back(std::move(detail));
  }
}

}  // namespace

Module& Module::update(const ModuleParameters& parameters, VerifyUpdate verify) {
  // Starts from an empty key path, with the root's type name as the module path used in messages.
  update(parameters, verify, {}, {name()});
  return *this;
}

void Module::update(const ModuleParameters& parameters, VerifyUpdate verify, const Path& path,
                    const Path& modulePath) {
  // Children with no entry in the weights are still visited with this empty tree, so
  // allModelKeysSet can report their missing parameters.
  static const ModuleParameters kEmpty;
  const bool check_shapes = has(verify, VerifyUpdate::shapeMismatch);
  const bool check_set = has(verify, VerifyUpdate::allModelKeysSet);
  // Checked first so a failing update changes nothing in this module.
  for (const auto& s : slots_) {
    const NestedItem<array>* item = parameters.find(s.key);
    // This pass only validates container kind and shape; none items and absent parameters are left
    // to the assignment pass.
    if (!s.parameter || !s.parameter->has_value() || !item || item->is_none()) continue;
    const std::string key = join(path, s.key);
    const array* value = item->as_value();
    if (!value)
      throw UpdateError(UpdateError::Kind::mismatchedContainers, key,
                        "Expected an array for " + key + " in " + join(modulePath) + " but the weights hold " +
                            item_kind(*item));
    if (check_shapes && value->shape() != s.parameter->shape())
      throw UpdateError(UpdateError::Kind::mismatchedSize, key,
                        "Mismatched parameter " + key + " shape in " + modulePath.back() + ": the model has " +
                            shape_text(s.parameter->shape()) + ", the weights have " + shape_text(value->shape()));
  }
  for (const auto& s : slots_) {
    const NestedItem<array>* item = parameters.find(s.key);
    if (s.parameter) {
      if (!s.parameter->has_value()) continue;  // an absent optional parameter; its key stays unused
      // Assignment replaces the shape and dtype as well, so with shapeMismatch off a differently
      // shaped array is accepted.
      if (item && !item->is_none()) {
        *s.parameter = *item->as_value();
      } else if (check_set) {
        // update_missing, as written here, always throws keyNotFound with the parameter's shape.
        update_missing(s.key, *s.parameter, verify, path, modulePath);
      }
      continue;
    }
    Path child_path = path;
    child_path.push_back(s.key);
    if (!s.list) {
      ModulePtr child = s.access->get(s.field, 0);
      if (!child) continue;  // an absent optional child; keys for it stay unused
      const ModuleParameters* sub = &kEmpty;
      if (item && !item->is_none()) {
        sub = item->as_dict();
        if (!sub)
          throw UpdateError(UpdateError::Kind::mismatchedContainers, join(child_path),
                            "Expected a dictionary for module " + join(child_path) + " (" + child->name() +
                                ") but the weights hold " + item_kind(*item));
      }
      Path child_modules = modulePath;
      child_modules.push_back(child->name());
      // The child's type name is appended so that nested messages can name the innermost module.
      child->update(*sub, verify, child_path, child_modules);
      continue;
    }
    const NestedItem<array>::List* list = nullptr;
    if (item && !item->is_none()) {
      list = item->as_list();
      if (!list)
        throw UpdateError(UpdateError::Kind::mismatchedContainers, join(child_path),
                          "Expected a list for " + join(child_path) + " but the weights hold " + item_kind(*item));
    }
    // The model's list length drives the loop; weight entries past its end are left to the
    // unused-key check.
    const size_t n = s.access->size(s.field);
    for (size_t i = 0; i < n; ++i) {
      ModulePtr child = s.access->get(s.field, i);
      if (!child) continue;
      Path element_path = child_path;
      element_path.push_back(std::to_string(i));
      const ModuleParameters* sub = &kEmpty;
      // A shorter weight list or a none entry gives the element an empty tree, so its parameters
      // keep their values or are reported missing.
      if (list && i < list->size() && !(*list)[i].is_none()) {
        sub = (*list)[i].as_dict();
        if (!sub)
          throw UpdateError(UpdateError::Kind::mismatchedContainers, join(element_path),
                            "Expected a dictionary for module " + join(element_path) + " but the weights hold " +
                                item_kind((*list)[i]));
      }
      Path child_modules = modulePath;
      child_modules.push_back(child->name());
      child->update(*sub, verify, element_path, child_modules);
    }
  }
  // Unused keys are reported only after all assignments, so the parameters are already updated
  // when this throws. Each module reports keys at its own level, and nested keys are checked by
  // the child calls.
  if (!has(verify, VerifyUpdate::noUnusedKeys)) return;
  std::vector<std::string> keys, details;
  for (const auto& [k, item] : parameters) {
    const Slot* s = find_slot(k);
    const std::string key = join(path, k);
    // Unused keys are those with no slot, those naming an absent parameter, whole subtrees for
    // absent single children, and list entries past the model's end or at null children.
    if (!s || (s->parameter && !s->parameter->has_value())) {
      unused_paths(item, key, keys, details);
    } else if (!s->parameter && !s->list && !s->access->get(s->field, 0)) {
      unused_paths(item, key, keys, details);  // keys for an absent child
    } else if (!s->parameter && s->list) {
      const auto* list = item.as_list();
      const size_t n = s->access->size(s->field);
      if (list)
        for (size_t i = 0; i < list->size(); ++i)
          if (i >= n || !s->access->get(s->field, i)) unused_paths((*list)[i], key + "." + std::to_string(i), keys, details);
    }
  }
  // modulePath.front() is the root's name, so the message names the model rather than the nested
  // module.
  if (!keys.empty()) throw_unhandled(path, keys, details, modulePath.front());
}

void Module::update_missing(const std::string& key, const Parameter& parameter, VerifyUpdate, const Path& path,
                            const Path& modulePath) {
  const std::string full = join(path, key);
  throw UpdateError(UpdateError::Kind::keyNotFound, full,
                    "Key " + full + " not found in the weights: the parameter of " + modulePath.back() +
                        " has shape " + shape_text(parameter.shape()) + " and was left unset");
}

// ---- module update

void Module::set_child(const Slot& slot, size_t index, const ModulePtr& module, const std::string& path) {
  // A false result from the slot's setter becomes a mismatchedType error naming both the module
  // and the path.
  if (!slot.access->set(slot.field, index, module))
    throw UpdateError(UpdateError::Kind::mismatchedType, path,
                      "Cannot place a " + module->name() + " at " + path + " in " + name() +
                          ": the slot holds another kind of module");
}

void Module::update_module(const std::string& key, ModulePtr module) {
  const Slot* s = find_slot(key);
  // Only single-child slots can be replaced by key; list elements go through set_child with an
  // index.
  if (!s || s->parameter || s->list)
    throw UpdateError(UpdateError::Kind::keyNotFound, key, "Key " + key + " names no child module of " + name());
  set_child(*s, 0, module, key);
}

Module& Module::update(const ModuleChildren& modules, VerifyUpdate verify) {
  // Walks the tree level by level; a dictionary descends into the existing child.
  std::function<void(Module&, const ModuleChildren&, const std::string&)> walk =
      [&](Module& m, const ModuleChildren& tree, const std::string& prefix) {
        for (const auto& [key, item] : tree) {
          const std::string path = prefix.empty() ? key : prefix + "." + key;
          const Slot* s = m.find_slot(key);
          // Keys that name a parameter or nothing throw only under noUnusedKeys and are otherwise
          // skipped.
          if (!s || s->parameter) {
            if (has(verify, VerifyUpdate::noUnusedKeys))
              throw UpdateError(UpdateError::Kind::unhandledKeys, path,
                                "Key " + path + " names no child module slot of " + m.name());
            continue;
          }
          if (item.is_none()) continue;
          if (!s->list) {
            // A module value replaces the child outright, while a dictionary descends into the
            // existing child and changes only the keys it names.
            if (const ModulePtr* replacement = item.as_value()) {
              m.update_module(key, *replacement);
            } else if (const auto* sub = item.as_dict()) {
              ModulePtr child = s->access->get(s->field, 0);
              if (!child) {
                if (has(verify, VerifyUpdate::noUnusedKeys))
                  throw UpdateError(UpdateError::Kind::unhandledKeys, path, "Key " + path + " names an absent module");
                continue;
              }
              walk(*child, *sub, path);
            } else {
              throw UpdateError(UpdateError::Kind::mismatchedContainers, path,
                                "Expected a module or a dictionary for " + path + " but got a list");
            }
            continue;
          }
          const auto* list = item.as_list();
          if (!list)
            throw UpdateError(UpdateError::Kind::mismatchedContainers, path,
                              "Expected a list for " + path + " (a list of modules)");
          const size_t n = s->access->size(s->field);
          // Walks the given list rather than the model's: none entries are skipped, and entries
          // past the model's length cannot add children.
          for (size_t i = 0; i < list->size(); ++i) {
            const auto& element = (*list)[i];
            if (element.is_none()) continue;
            const std::string element_path = path + "." + std::to_string(i);
            if (i >= n) {
              if (has(verify, VerifyUpdate::noUnusedKeys))
                throw UpdateError(UpdateError::Kind::unhandledKeys, element_path,
                                  "Key " + element_path + " is past the end of the list of " + std::to_string(n));
              continue;
            }
            if (const ModulePtr* replacement = element.as_value()) {
              m.set_child(*s, i, *replacement, element_path);
            } else if (const auto* sub = element.as_dict()) {
              // A dictionary for a null list element is ignored, even under noUnusedKeys.
              if (ModulePtr child = s->access->get(s->field, i)) walk(*child, *sub, element_path);
            } else {
              throw UpdateError(UpdateError::Kind::mismatchedContainers, element_path,
                                "Expected a module or a dictionary for " + element_path + " but got a list");
            }
          }
        }
      };
  walk(*this, modules, "");
  return *this;
}

// ---- freezing and training

void Module::apply_freeze(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys,
                          bool strict) {
  // Strict checking runs before any change, so an unknown key leaves every flag untouched; a key
  // naming a child does not count as a parameter.
  if (keys && strict) {
    for (const auto& k : *keys) {
      const Slot* s = find_slot(k);
      if (!s || !s->parameter || !s->parameter->has_value())
        throw FreezeError("[" + std::string(frozen ? "freeze" : "unfreeze") + "] " + name() +
                          " has no parameter named " + k + ".");
    }
  }
  for (const auto& s : slots_) {
    if (!s.parameter) continue;
    // With keys, only parameters whose own key is listed change. When recursive, keys {"bias"}
    // therefore reaches every bias in the tree.
    if (keys && std::find(keys->begin(), keys->end(), s.key) == keys->end()) continue;
    s.parameter->set_frozen(frozen);
  }
  if (!recursive) return;
  // Children go through their own (possibly overridden) freeze, non-recursive
  // at each level so an override sees its own module once.
  for_each_child([&](const Slot&, int64_t, const ModulePtr& child) {
    // Children always receive strict = false, because the same keys are passed to every level and
    // need not exist in each child.
    if (frozen) child->freeze(true, keys, false);
    else child->unfreeze(true, keys, false);
  });
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  apply_freeze(true, recursive, keys, strict);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  apply_freeze(false, recursive, keys, strict);
}

void Module::train(bool mode) {
  // on_train runs on each module right after its own flag is set and before its children's flags
  // change.
  visit([mode](const std::string&, Module& m) {
    m.training_ = mode;
    m.on_train(mode);
  });
}

}  // namespace mx::nn
