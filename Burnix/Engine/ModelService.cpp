/*
 * Connects the model service's two interfaces to XPC connections and encodes what they exchange.
 * Each interface is a table of selectors with type signatures. The export classes turn an incoming
 * call into a virtual call on the service or the app, taking arguments by position and wrapping
 * the connection's reply into a typed reply callback. The client proxy goes the other way, sending
 * the app's produced callback over a connection it holds weakly. The remaining helpers write an
 * answer record as compact JSON and move speech samples to and from raw bytes.
 */
#include "Burnix/Engine/ModelService.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCInterface.h"

namespace burnix {

using platform::XPCData;
using platform::XPCNull;
using platform::XPCValue;

// Built once per process. Each entry pairs a selector with its type signature, and the selectors
// must match the strings compared in ModelServiceExport::invoke and sent by the app.
const platform::XPCInterface& ModelServiceProtocol::interface() {
  static const platform::XPCInterface interface(
      "ModelServiceProtocol",
      {
          {"loadWithDirectory:extraEOSTokens:reply:", "v40@0:8@\"NSURL\"16@\"NSArray\"24@?<v@?@\"NSString\">32"},
          {"generateWithRequest:system:user:maxTokens:reply:",
           "v56@0:8@\"NSString\"16@\"NSString\"24@\"NSString\"32q40@?<v@?@\"NSData\"@\"NSString\">48"},
          {"cancelWithRequest:", "v24@0:8@\"NSString\"16"},
          {"memoryWithReply:", "v24@0:8@?<v@?QQ>16"},
          {"speakWithDirectory:cache:text:voice:speed:reply:",
           "v64@0:8@\"NSURL\"16@\"NSURL\"24@\"NSString\"32@\"NSString\"40d48@?<v@?@\"NSData\"@\"NSString\">56"},
          {"prepareSpeechWithCache:reply:", "v32@0:8@\"NSURL\"16@?<v@?@\"NSString\">24"},
          {"speechMemoryWithReply:", "v24@0:8@?<v@?Q>16"},
      });
  return interface;
}

const platform::XPCInterface& ModelServiceClient::interface() {
  static const platform::XPCInterface interface(
      "ModelServiceClient", {{"produced:request:", "v32@0:8@\"NSString\"16@\"NSString\"24"}});
  return interface;
}

namespace {

// Present text is made valid UTF-8 before it is sent; absent text travels as XPCNull, which the
// app's side reads as no value.
XPCValue optionalText(std::optional<std::string> text) {
  if (text) return platform::makeValidUTF8(std::move(*text));
  return XPCNull{};
}

// Bytes go as XPCData with no UTF-8 check, since they may be answer JSON or raw audio samples.
XPCValue optionalData(std::optional<std::string> bytes) {
  if (bytes) return XPCData{std::move(*bytes)};
  return XPCNull{};
}

// Both move out of the argument, so each argument may be taken only once; std::get throws
// std::bad_variant_access when the value holds another type.
std::string takeString(XPCValue& value) { return std::move(std::get<std::string>(value)); }
std::string takeURL(XPCValue& value) { return std::move(std::get<platform::XPCURL>(value).path); }

ErrorReply errorReply(platform::XPCReply reply) {
  return [reply = std::move(reply)](std::optional<std::string> error) { reply({optionalText(std::move(error))}); };
}

// The reply carries data first and error second, the order in which the app reads them as reply[0]
// and reply[1].
DataReply dataReply(platform::XPCReply reply) {
  return [reply = std::move(reply)](std::optional<std::string> data, std::optional<std::string> error) {
    reply({optionalData(std::move(data)), optionalText(std::move(error))});
  };
}

class ModelServiceExport final : public platform::XPCExportedObject {
 public:
  explicit ModelServiceExport(std::shared_ptr<ModelServiceProtocol> service) : service_(std::move(service)) {}

  // Arguments arrive by position in selector order; a selector not listed here makes no call and
  // sends no reply.
  void invoke(const platform::XPCMethod& method, std::vector<XPCValue> a, platform::XPCReply reply) override {
    const std::string& s = method.selector;
    if (s == "loadWithDirectory:extraEOSTokens:reply:") {
      service_->load(takeURL(a[0]), std::move(std::get<std::vector<std::string>>(a[1])), errorReply(std::move(reply)));
    } else if (s == "generateWithRequest:system:user:maxTokens:reply:") {
      service_->generate(takeString(a[0]), takeString(a[1]), takeString(a[2]), std::get<std::int64_t>(a[3]),
                         dataReply(std::move(reply)));
    } else if (s == "cancelWithRequest:") {
      // The cancel selector has no reply block, so the reply goes unused.
      service_->cancel(takeString(a[0]));
    } else if (s == "memoryWithReply:") {
      service_->memory([reply = std::move(reply)](std::uint64_t footprint, std::uint64_t peak) {
        reply({footprint, peak});
      });
    } else if (s == "speakWithDirectory:cache:text:voice:speed:reply:") {
      service_->speak(takeURL(a[0]), takeURL(a[1]), takeString(a[2]), takeString(a[3]), std::get<double>(a[4]),
                      dataReply(std::move(reply)));
    } else if (s == "prepareSpeechWithCache:reply:") {
      service_->prepareSpeech(takeURL(a[0]), errorReply(std::move(reply)));
    } else if (s == "speechMemoryWithReply:") {
      service_->speechMemory([reply = std::move(reply)](std::uint64_t bytes) { reply({bytes}); });
    }
  }

 private:
  std::shared_ptr<ModelServiceProtocol> service_;
};

class ModelServiceClientExport final : public platform::XPCExportedObject {
 public:
  explicit ModelServiceClientExport(std::shared_ptr<ModelServiceClient> client) : client_(std::move(client)) {}

  // produced has no reply block, so the reply parameter is unnamed and unused.
  void invoke(const platform::XPCMethod& method, std::vector<XPCValue> a, platform::XPCReply) override {
    if (method.selector == "produced:request:") client_->produced(takeString(a[0]), takeString(a[1]));
  }

 private:
  std::shared_ptr<ModelServiceClient> client_;
};

class ModelServiceClientProxy final : public ModelServiceClient {
 public:
  explicit ModelServiceClientProxy(std::weak_ptr<platform::XPCConnection> connection)
      : connection_(std::move(connection)) {}

  // Because the pointer is weak, the proxy does not keep the connection alive; it is locked for
  // each call. Both strings are made valid UTF-8 before sending.
  void produced(std::string text, std::string request) override {
    if (auto connection = connection_.lock())
      connection->call("produced:request:",
                       {platform::makeValidUTF8(std::move(text)), platform::makeValidUTF8(std::move(request))});
  }

 private:
  std::weak_ptr<platform::XPCConnection> connection_;
};

// JSON string escaping as the platform encoder writes it: '/' escaped, the
// short escapes for control characters, other text as UTF-8.
void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double value) {
  char buffer[64];
  // Whole numbers print without a fraction ("2", not "2.0").
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    // Only whole values below 2^53 in magnitude reach here, and each of them converts exactly to
    // long long.
    auto whole = static_cast<long long>(value);
    // The cast drops the sign of -0.0, so that value is written by hand as "-0".
    if (whole == 0 && std::signbit(value)) {
      out += "-0";
      return;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), whole);
    out.append(buffer, end);
    return;
  }
  // Other values use the shortest round-trip form of to_chars: 1.5 as "1.5" and 1e20 as "1e+20".
  // 64 bytes is more than any such form needs.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, end);
}

}  // namespace

std::shared_ptr<platform::XPCExportedObject> exportModelService(std::shared_ptr<ModelServiceProtocol> service) {
  return std::make_shared<ModelServiceExport>(std::move(service));
}

std::shared_ptr<platform::XPCExportedObject> exportModelServiceClient(std::shared_ptr<ModelServiceClient> client) {
  return std::make_shared<ModelServiceClientExport>(std::move(client));
}

std::shared_ptr<ModelServiceClient> modelServiceClientProxy(const std::shared_ptr<platform::XPCConnection>& connection) {
  return std::make_shared<ModelServiceClientProxy>(connection);
}

// JSON has no form for NaN or infinity, so those are rejected before anything is written. Sample
// result: {"text":"hi","promptTokens":3,"generatedTokens":2,"seconds":0.5,"truncated":false}.
std::string encodeModelAnswer(const ModelAnswer& answer) {
  if (!std::isfinite(answer.seconds))
    throw ServiceError("The data couldn’t be written because it isn’t in the correct format.");
  std::string out;
  out.reserve(answer.text.size() + 96);
  out += "{\"text\":";
  appendJSONString(out, answer.text);
  out += ",\"promptTokens\":" + std::to_string(answer.promptTokens);
  out += ",\"generatedTokens\":" + std::to_string(answer.generatedTokens);
  out += ",\"seconds\":";
  appendNumber(out, answer.seconds);
  out += answer.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  return out;
}

// Three samples give 3 * sizeof(float) bytes; with count 0 the copy is skipped, so samples is not
// read.
std::string encodeSpeechSamples(const float* samples, std::size_t count) {
  std::string bytes(count * sizeof(float), '\0');
  if (count) std::memcpy(bytes.data(), samples, bytes.size());
  return bytes;
}

// A length that is not a multiple of sizeof(float) throws, for example 10 bytes with 4-byte
// floats. The copy uses memcpy because the bytes need not be aligned for float.
std::vector<float> decodeSpeechSamples(std::string_view bytes) {
  if (bytes.size() % sizeof(float) != 0)
    throw ServiceError("The audio answer is not a whole number of 32-bit samples.");
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

}  // namespace burnix
