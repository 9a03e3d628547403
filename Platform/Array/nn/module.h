#pragma once
// The module tree: a layer holds its parameters and child layers under the
// keys a checkpoint names them by, so "layers.3.self_attn.q_proj.weight" is a
// path through the tree. Lists of children index as path components.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/transforms.h"

namespace mx::nn {

class Module;
using ModulePtr = std::shared_ptr<Module>;

template <class T>
struct NestedItem;

// String-keyed tree in insertion order; values, lists and dictionaries nest.
template <class T>
class NestedDictionary {
 public:
  using Entry = std::pair<std::string, NestedItem<T>>;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

  const NestedItem<T>* find(std::string_view key) const;
  NestedItem<T>* find(std::string_view key);
  // The entry under key, inserted empty when missing.
  NestedItem<T>& operator[](std::string_view key);
  void insert(std::string key, NestedItem<T> item);

  // Dotted paths ("layers.3.mlp.weight") of every value, depth first in order.
  std::vector<std::pair<std::string, T>> flattened() const;
  // The inverse: numeric components index lists (unset list entries stay empty).
  static NestedDictionary unflattened(const std::vector<std::pair<std::string, T>>& items);

 private:
  std::vector<Entry> entries_;
};

template <class T>
struct NestedItem {
  using List = std::vector<NestedItem>;
  using Dict = NestedDictionary<T>;
  std::variant<std::monostate, T, List, Dict> value;

  NestedItem() = default;
  NestedItem(T v) : value(std::move(v)) {}
  NestedItem(List v) : value(std::move(v)) {}
  NestedItem(Dict v) : value(std::move(v)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(value); }
  const T* as_value() const { return std::get_if<T>(&value); }
  const List* as_list() const { return std::get_if<List>(&value); }
  const Dict* as_dict() const { return std::get_if<Dict>(&value); }
  List* as_list() { return std::get_if<List>(&value); }
  Dict* as_dict() { return std::get_if<Dict>(&value); }
};

using ModuleParameters = NestedDictionary<array>;
using ModuleChildren = NestedDictionary<ModulePtr>;

// A parameter slot: absent, a value, or deferred. A deferred parameter knows
// its shape, type and initialiser and computes its value on first read, so a
// model can be built at full size before its weights are loaded.
class Parameter {
 public:
  using Initializer = std::function<array()>;

  Parameter() = default;
  explicit Parameter(array value);
  Parameter(Shape shape, Dtype dtype, Initializer init);
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  Parameter& operator=(array value);
  // Becomes deferred: `init` makes the value (of this shape and type) on first read.
  void defer(Shape shape, Dtype dtype, Initializer init);
  // Back to absent.
  void reset();

  bool has_value() const { return present_; }
  bool is_deferred() const { return pending_.load(std::memory_order_acquire); }
  // Known without computing a deferred value.
  const Shape& shape() const { return shape_; }
  Dtype dtype() const { return dtype_; }

  // The value, computed now when deferred. Throws when absent.
  const array& value() const {
    if (pending_.load(std::memory_order_acquire)) materialize();
    if (!present_) throw_absent();
    return value_;
  }
  operator const array&() const { return value(); }
  std::optional<array> optional() const { return present_ ? std::optional<array>(value()) : std::nullopt; }

  bool frozen() const { return frozen_; }
  void set_frozen(bool frozen) { frozen_ = frozen; }

 private:
  void materialize() const;
  [[noreturn]] static void throw_absent();

  mutable array value_;
  mutable Initializer init_;
  Shape shape_;
  Dtype dtype_ = float32;
  bool present_ = false;
  bool frozen_ = false;
  mutable std::atomic<bool> pending_{false};
};

// What a parameter update checks (combinable): every incoming key names a
// parameter, every parameter receives a value, shapes agree.
enum class VerifyUpdate : unsigned {
  none = 0,
  noUnusedKeys = 1,
  allModelKeysSet = 2,
  shapeMismatch = 4,
  all = 7,
};
constexpr VerifyUpdate operator|(VerifyUpdate a, VerifyUpdate b) {
  return VerifyUpdate(unsigned(a) | unsigned(b));
}
constexpr bool has(VerifyUpdate set, VerifyUpdate flag) { return (unsigned(set) & unsigned(flag)) != 0; }

class UpdateError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, mismatchedSize, unhandledKeys, mismatchedContainers, mismatchedType };
  UpdateError(Kind kind, std::string key, const std::string& message)
      : std::runtime_error(message), kind_(kind), key_(std::move(key)) {}
  Kind kind() const { return kind_; }
  // The dotted path at fault (the first one for unhandled keys).
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// Freezing a key that is no parameter of a module under `strict`.
class FreezeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {
// Typed access to a child field (a shared_ptr or a vector of them) of a
// concrete layer, so the tree can read and replace it without knowing the type.
struct ChildAccess {
  size_t (*size)(const void* field);
  ModulePtr (*get)(const void* field, size_t index);
  bool (*set)(void* field, size_t index, const ModulePtr& module);  // false: not of the field's type
};
template <class T>
const ChildAccess& single_child_access() {
  static const ChildAccess access{
      [](const void*) -> size_t { return 1; },
      [](const void* f, size_t) -> ModulePtr { return *static_cast<const std::shared_ptr<T>*>(f); },
      [](void* f, size_t, const ModulePtr& m) {
        auto typed = std::dynamic_pointer_cast<T>(m);
        if (m && !typed) return false;
        *static_cast<std::shared_ptr<T>*>(f) = std::move(typed);
        return true;
      }};
  return access;
}
template <class T>
const ChildAccess& list_child_access() {
  static const ChildAccess access{
      [](const void* f) { return static_cast<const std::vector<std::shared_ptr<T>>*>(f)->size(); },
      [](const void* f, size_t i) -> ModulePtr { return (*static_cast<const std::vector<std::shared_ptr<T>>*>(f))[i]; },
      [](void* f, size_t i, const ModulePtr& m) {
        auto typed = std::dynamic_pointer_cast<T>(m);
        if (m && !typed) return false;
        (*static_cast<std::vector<std::shared_ptr<T>>*>(f))[i] = std::move(typed);
        return true;
      }};
  return access;
}
}  // namespace detail

// Base of every layer. A subclass registers its parameters and children in
// its constructor, in the order a checkpoint lists them. Modules live in
// shared_ptrs (make_shared); the tree shares children, it never copies them.
class Module : public Evaluatable, public std::enable_shared_from_this<Module> {
 public:
  using Path = std::vector<std::string>;

  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() override;

  // The class name used in messages ("Linear").
  virtual std::string name() const;

  // Trees of the present parameters (deferred ones are computed).
  ModuleParameters parameters() const;
  ModuleParameters trainable_parameters() const;
  // Own parameters only, as (key, value).
  std::vector<std::pair<std::string, array>> local_parameters() const;
  // Direct children; the modules without children, nested under their paths.
  ModuleChildren children() const;
  ModuleChildren leaf_modules() const;
  // This module (path "") and every module below it, depth first in slot order.
  std::vector<std::pair<std::string, ModulePtr>> named_modules();
  // Own slots as a one-level tree: parameters as arrays, children as modules.
  struct Items {
    std::vector<std::pair<std::string, array>> parameters;
    std::vector<std::pair<std::string, ModulePtr>> modules;
    std::vector<std::pair<std::string, std::vector<ModulePtr>>> module_lists;
  };
  Items items() const;

  // Calls fn for this module and every module below it (depth first).
  void visit(const std::function<void(const std::string& path, Module& module)>& fn);
  // Calls fn for every present parameter slot with its full path; deferred
  // parameters stay deferred.
  void visit_parameters(const std::function<void(const std::string& path, Parameter& p)>& fn);
  size_t parameter_count() const;

  // Replaces parameters from a tree (a checkpoint unflattened at its dots)
  // with the checks of `verify`. Errors name the key and the shapes.
  Module& update(const ModuleParameters& parameters, VerifyUpdate verify = VerifyUpdate::all);
  // Per-module step of the update; `path` is the key path of this module and
  // `modulePath` the class names down to it. Overrides call the base and may
  // react to the keys (they need `using Module::update;` to keep the short form).
  virtual void update(const ModuleParameters& parameters, VerifyUpdate verify, const Path& path,
                      const Path& modulePath);
  // A present parameter the update gave no value under `allModelKeysSet`;
  // the default throws. A subclass that fills a key itself accepts it here.
  virtual void update_missing(const std::string& key, const Parameter& parameter, VerifyUpdate verify,
                              const Path& path, const Path& modulePath);

  // Replaces children by path; `noUnusedKeys` makes every path name a child slot.
  Module& update(const ModuleChildren& modules, VerifyUpdate verify = VerifyUpdate::none);
  // Replaces one direct child (a single-child slot); throws on an unknown key
  // or a module of the wrong type.
  virtual void update_module(const std::string& key, ModulePtr module);

  // Freezing takes parameters out of trainable_parameters(). Without keys,
  // all own parameters; `recursive` applies the same to every descendant;
  // `strict` requires each key to name an own parameter.
  virtual void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);

  // Training mode for the whole subtree (dropout acts only when training).
  void train(bool mode = true);
  bool training() const { return training_; }

  // Every parameter value (computing deferred ones): eval(module) evaluates them.
  std::vector<array> innerState() const override;

 protected:
  void register_parameter(std::string key, Parameter& parameter);
  template <class T>
  void register_module(std::string key, std::shared_ptr<T>& field) {
    add_child_slot(std::move(key), &field, detail::single_child_access<T>(), false);
  }
  template <class T>
  void register_modules(std::string key, std::vector<std::shared_ptr<T>>& field) {
    add_child_slot(std::move(key), &field, detail::list_child_access<T>(), true);
  }
  // Called when the training flag changes.
  virtual void on_train(bool) {}

 private:
  struct Slot {
    std::string key;
    Parameter* parameter = nullptr;
    void* field = nullptr;
    const detail::ChildAccess* access = nullptr;
    bool list = false;
  };
  void add_child_slot(std::string key, void* field, const detail::ChildAccess& access, bool list);
  const Slot* find_slot(std::string_view key) const;
  void set_child(const Slot& slot, size_t index, const ModulePtr& module, const std::string& path);
  void apply_freeze(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict);
  template <class F>
  void for_each_child(F&& fn) const;

  std::vector<Slot> slots_;
  bool training_ = true;
};

// A module called with one array: activations, norms, linear layers.
class UnaryLayer : public Module {
 public:
  virtual array operator()(const array& x) = 0;
};

}  // namespace mx::nn
