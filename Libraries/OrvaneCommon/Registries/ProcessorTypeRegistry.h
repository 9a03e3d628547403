#pragma once
// Maps a processor type to the constructor of an input processor, for
// vision-language factories. Calls run one at a time, the constructor inside.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane {

class Tokenizer;
class UserInputProcessor;

class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<UserInputProcessor>(std::string_view configuration,
                                                                    const std::shared_ptr<Tokenizer>& tokenizer)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}
  ProcessorTypeRegistry(const ProcessorTypeRegistry&) = delete;
  ProcessorTypeRegistry& operator=(const ProcessorTypeRegistry&) = delete;

  // Replaces any constructor stored under the type.
  void registerProcessorType(const std::string& type, Creator creator);
  // Throws ModelFactoryError::unsupportedProcessorType for an unknown type;
  // the constructor's own error passes unchanged.
  std::shared_ptr<UserInputProcessor> createModel(std::string_view configuration, const std::string& processorType,
                                                  const std::shared_ptr<Tokenizer>& tokenizer);

 private:
  std::mutex executor_;
  std::map<std::string, Creator> creators_;
};

}  // namespace orvane
