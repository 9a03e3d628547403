/*
 * Turns one English word into a phoneme string with a small BART encoder–decoder run on the CPU.
 * The constructor reads the JSON configuration and a safetensors file, widens every tensor to
 * float, checks shapes against the configuration and packs them into BARTWeights through Builder.
 * spell maps the word's characters to token ids. generate encodes them once, precomputes each
 * decoder layer's cross-attention keys and values, and then decodes greedily. tokensToPhonemes
 * maps the produced ids back to characters.
 */
#include "Sources/SonarelG2P/EnglishFallbackNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Value.h"
#include "Platform/JSON/Writer.h"
#include "Sources/SonarelG2P/Detail/TextUtil.h"

namespace sonarel {

namespace json = platform::json;

// ---- configuration ----

namespace {

// Every key is required: a missing key or a value of the wrong JSON type clears ok, but reading
// goes on, and decode rejects the whole configuration once at the end.
struct ConfigReader {
  const json::Value& root;
  bool ok = true;

  json::Value get(const char* key) {
    auto v = root.find(key);
    if (!v) ok = false;
    return v ? *v : json::Value();
  }
  void read(const char* key, double& out) {
    const auto v = get(key);
    if (v.isNumber()) out = *v.asDouble();
    else ok = false;
  }
  void read(const char* key, std::int64_t& out) {
    const auto v = get(key);
    if (v.isInteger()) out = v.integerValue();
    else ok = false;
  }
  void read(const char* key, bool& out) {
    const auto v = get(key);
    if (v.isBool()) out = v.boolValue();
    else ok = false;
  }
  void read(const char* key, std::string& out) {
    const auto v = get(key);
    if (v.isString()) out = std::string(v.stringValue());
    else ok = false;
  }
  // Elements that are not strings are skipped but clear ok; good elements are appended to whatever
  // out already holds.
  void read(const char* key, std::vector<std::string>& out) {
    const auto v = get(key);
    if (!v.isArray()) ok = false;
    v.forEachElement([&](const json::Value& e) {
      if (e.isString()) out.emplace_back(e.stringValue());
      else ok = false;
    });
  }
  void read(const char* key, std::map<std::string, std::string>& out) {
    const auto v = get(key);
    if (!v.isObject()) ok = false;
    v.forEachMember([&](std::string_view k, const json::Value& e) {
      if (e.isString()) out.emplace(std::string(k), std::string(e.stringValue()));
      else ok = false;
    });
  }
  void read(const char* key, std::map<std::string, std::int64_t>& out) {
    const auto v = get(key);
    if (!v.isObject()) ok = false;
    v.forEachMember([&](std::string_view k, const json::Value& e) {
      if (e.isInteger()) out.emplace(std::string(k), e.integerValue());
      else ok = false;
    });
  }
};

}  // namespace

// Parse exceptions, a non-object root and any missing or mistyped key all become nullopt, so
// callers see only a full configuration or nothing.
std::optional<BARTConfig> BARTConfig::decode(std::string_view text) {
  try {
    const json::Value root = json::parse(text);
    if (!root.isObject()) return std::nullopt;
    BARTConfig c;
    ConfigReader r{root};
    r.read("activation_dropout", c.activationDropout);
    r.read("activation_function", c.activationFunction);
    r.read("architectures", c.architectures);
    r.read("attention_dropout", c.attentionDropout);
    r.read("bos_token_id", c.bosTokenId);
    r.read("classifier_dropout", c.classifierDropout);
    r.read("d_model", c.dModel);
    r.read("decoder_attention_heads", c.decoderAttentionHeads);
    r.read("decoder_ffn_dim", c.decoderFFNDim);
    r.read("decoder_layerdrop", c.decoderLayerDrop);
    r.read("decoder_layers", c.decoderLayers);
    r.read("decoder_start_token_id", c.decoderStartTokenId);
    r.read("dropout", c.dropout);
    r.read("encoder_attention_heads", c.encoderAttentionHeads);
    r.read("encoder_ffn_dim", c.encoderFFNDim);
    r.read("encoder_layerdrop", c.encoderLayerDrop);
    r.read("encoder_layers", c.encoderLayers);
    r.read("eos_token_id", c.eosTokenId);
    r.read("forced_eos_token_id", c.forcedEosTokenId);
    r.read("grapheme_chars", c.graphemeChars);
    r.read("id2label", c.id2label);
    r.read("init_std", c.initStd);
    r.read("is_encoder_decoder", c.isEncoderDecoder);
    r.read("label2id", c.label2id);
    r.read("max_position_embeddings", c.maxPositionEmbeddings);
    r.read("model_type", c.modelType);
    r.read("num_hidden_layers", c.numHiddenLayers);
    r.read("pad_token_id", c.padTokenId);
    r.read("phoneme_chars", c.phonemeChars);
    r.read("scale_embedding", c.scaleEmbedding);
    r.read("torch_dtype", c.torchDType);
    r.read("transformers_version", c.transformersVersion);
    r.read("use_cache", c.useCache);
    r.read("vocab_size", c.vocabSize);
    if (!r.ok) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes exactly the keys decode reads, with the same names and JSON types, so the text can be
// decoded back into a configuration.
std::string BARTConfig::encode() const {
  std::vector<json::Value> arch;
  for (const auto& a : architectures) arch.emplace_back(a);
  std::vector<std::pair<std::string, json::Value>> i2l, l2i;
  for (const auto& [k, v] : id2label) i2l.emplace_back(k, json::Value(v));
  for (const auto& [k, v] : label2id) l2i.emplace_back(k, json::Value(v));
  const std::vector<std::pair<std::string, json::Value>> members{
      {"activation_dropout", json::Value(activationDropout)}, {"activation_function", json::Value(activationFunction)},
      {"architectures", json::Value::array(arch)}, {"attention_dropout", json::Value(attentionDropout)},
      {"bos_token_id", json::Value(bosTokenId)}, {"classifier_dropout", json::Value(classifierDropout)},
      {"d_model", json::Value(dModel)}, {"decoder_attention_heads", json::Value(decoderAttentionHeads)},
      {"decoder_ffn_dim", json::Value(decoderFFNDim)}, {"decoder_layerdrop", json::Value(decoderLayerDrop)},
      {"decoder_layers", json::Value(decoderLayers)}, {"decoder_start_token_id", json::Value(decoderStartTokenId)},
      {"dropout", json::Value(dropout)}, {"encoder_attention_heads", json::Value(encoderAttentionHeads)},
      {"encoder_ffn_dim", json::Value(encoderFFNDim)}, {"encoder_layerdrop", json::Value(encoderLayerDrop)},
      {"encoder_layers", json::Value(encoderLayers)}, {"eos_token_id", json::Value(eosTokenId)},
      {"forced_eos_token_id", json::Value(forcedEosTokenId)}, {"grapheme_chars", json::Value(graphemeChars)},
      {"id2label", json::Value::object(i2l)}, {"init_std", json::Value(initStd)},
      {"is_encoder_decoder", json::Value(isEncoderDecoder)}, {"label2id", json::Value::object(l2i)},
      {"max_position_embeddings", json::Value(maxPositionEmbeddings)}, {"model_type", json::Value(modelType)},
      {"num_hidden_layers", json::Value(numHiddenLayers)}, {"pad_token_id", json::Value(padTokenId)},
      {"phoneme_chars", json::Value(phonemeChars)}, {"scale_embedding", json::Value(scaleEmbedding)},
      {"torch_dtype", json::Value(torchDType)}, {"transformers_version", json::Value(transformersVersion)},
      {"use_cache", json::Value(useCache)}, {"vocab_size", json::Value(vocabSize)}};
  return json::write(json::Value::object(members));
}

// detail is used only for invalidModel; the other kinds name just the directory.
FallbackLoadError::FallbackLoadError(Kind kind, std::filesystem::path directory, std::string detail)
    : kind_(kind), directory_(std::move(directory)) {
  switch (kind_) {
    case Kind::configNotFound: description_ = "BART G2P config not found at " + directory_.string(); break;
    case Kind::weightsNotFound: description_ = "BART G2P weights not found at " + directory_.string(); break;
    case Kind::invalidModel: description_ = "BART G2P model unusable at " + directory_.string() + ": " + detail; break;
  }
}

// ---- safetensors ----

namespace {

// Widens an IEEE 754 half to a float: the exponent is rebiased from 15 to 127 and the 10 mantissa
// bits move to the top of the 23-bit field.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  // A zero exponent gives a signed zero when the mantissa is zero; otherwise the half is
  // subnormal, which is a normal float.
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormals are normalised by shifting until the implicit bit 0x400 appears, lowering the
      // exponent each shift. Example: 0x0001 needs ten shifts, so exp = 113 - 10 = 103 and the
      // mantissa becomes 0, giving 2^-24, the smallest half subnormal.
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    // An all-ones exponent keeps its mantissa, so infinities stay infinite and NaNs stay NaN.
    bits = sign | 0x7F800000 | (mant << 13);
  } else {
    // Example: 0x3C00 has exponent 15 and mantissa 0, giving float exponent 127, that is 1.0.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

// Reads the whole file, then splits it into an 8-byte little-endian header length, a JSON header
// of that length, and the data section that tensor offsets count from. Any structural problem
// throws std::runtime_error, which the constructor reports as weightsNotFound.
std::unordered_map<std::string, FloatTensor> loadSafetensorsAsFloat(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 8) throw std::runtime_error("truncated safetensors file");
  std::uint64_t headerSize = 0;
  // Bytes 7 down to 0 are folded most significant first, which decodes the length as
  // little-endian.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  // size - 8 cannot underflow after the check above, and this check keeps both substr calls below
  // in range.
  if (headerSize > bytes.size() - 8) throw std::runtime_error("safetensors header larger than the file");
  const std::string_view data = std::string_view(bytes).substr(8 + headerSize);
  const json::Value header = json::parse(std::string_view(bytes).substr(8, headerSize));
  if (!header.isObject()) throw std::runtime_error("safetensors header is not an object");
  std::unordered_map<std::string, FloatTensor> out;
  header.forEachMember([&](std::string_view name, const json::Value& info) {
    // The metadata entry carries no tensor.
    if (name == "__metadata__") return;
    const auto dtype = info["dtype"].asString();
    const auto shape = info["shape"];
    const auto offsets = info["data_offsets"];
    if (!dtype || !shape.isArray() || !offsets.isArray() || offsets.size() != 2)
      throw std::runtime_error("malformed safetensors entry " + std::string(name));
    // Only F32, F16 and BF16 are accepted; width is the number of stored bytes per element.
    std::size_t width = *dtype == "F32" ? 4 : (*dtype == "F16" || *dtype == "BF16") ? 2 : 0;
    if (width == 0) throw std::runtime_error("unsupported dtype " + std::string(*dtype) + " of " + std::string(name));
    FloatTensor t;
    std::uint64_t count = 1;
    bool ok = true;
    shape.forEachElement([&](const json::Value& d) {
      const auto v = d.asInteger();
      // Each dimension must be a non-negative integer and the element count may not pass 2^40. The
      // limit is checked by division before multiplying, so count cannot overflow; a zero
      // dimension skips the check and makes count 0.
      if (!v || *v < 0 || (*v > 0 && count > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(*v))) {
        ok = false;
        return;
      }
      t.shape.push_back(*v);
      count *= static_cast<std::uint64_t>(*v);
    });
    const auto b = offsets[0].asInteger(), e = offsets[1].asInteger();
    // The byte range must lie inside the data section and hold exactly count × width bytes; for
    // example, shape [2, 3] in F16 needs e - b = 12.
    if (!ok || !b || !e || *b < 0 || *e < *b || static_cast<std::uint64_t>(*e) > data.size() ||
        static_cast<std::uint64_t>(*e - *b) != count * width)
      throw std::runtime_error("inconsistent safetensors entry " + std::string(name));
    t.data.resize(count);
    const char* p = data.data() + *b;
    for (std::uint64_t k = 0; k < count; ++k) {
      if (width == 4) {
        std::memcpy(&t.data[k], p + 4 * k, 4);
      } else {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * k, 2);
        if (*dtype == "F16") {
          t.data[k] = halfToFloat(h);
        } else {
          // BF16 is the upper half of a float's bits, so shifting it left by 16 rebuilds the
          // float.
          const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
          std::memcpy(&t.data[k], &bits, 4);
        }
      }
    }
    // A repeated name keeps the last entry.
    out.insert_or_assign(std::string(name), std::move(t));
  });
  return out;
}

// ---- model ----

namespace detail {

// Row o of w holds the in weights of output o, so apply takes contiguous dot products.
struct Linear {
  int out = 0, in = 0;
  std::vector<float> w;  // [out, in]
  std::vector<float> b;  // [out] or empty
};

struct Norm {
  std::vector<float> w, b;
};

struct Attention {
  Linear q, k, v, o;
  int heads = 1;
};

// cross and crossNorm stay empty in encoder layers.
struct Layer {
  Attention self;
  Norm selfNorm;
  Attention cross;
  Norm crossNorm;
  Linear fc1, fc2;
  Norm ffnNorm;
};

// shared serves both as the token embedding and as the output projection in decodeLast; logitBias
// has either one entry or vocab entries.
struct BARTWeights {
  int d = 0;
  int vocab = 0;
  std::vector<float> shared;  // [vocab, d]
  FloatTensor encPos, decPos;
  Norm encNorm, decNorm;
  std::vector<float> logitBias;  // [vocab]
  std::vector<Layer> enc, dec;
};

}  // namespace detail

namespace {

using Mat = std::vector<float>;  // row-major [rows, cols]

class Builder {
 public:
  Builder(std::unordered_map<std::string, FloatTensor>& w, int d) : w_(w), d_(d) {}

  const FloatTensor& need(const std::string& name) {
    auto it = w_.find(name);
    if (it == w_.end()) throw std::runtime_error("missing weight " + name);
    return it->second;
  }
  // With square set, the weight must be exactly [out, in]. Otherwise only in is checked and out is
  // taken from the tensor, which lets fc1 set its own width. A bias is optional but must have out
  // entries.
  detail::Linear linear(const std::string& prefix, int out, int in, bool square) {
    const FloatTensor& t = need(prefix + ".weight");
    if (t.shape.size() != 2 || (square && (t.shape[0] != out || t.shape[1] != in)) || (!square && t.shape[1] != in))
      throw std::runtime_error("weight " + prefix + ".weight has the wrong shape");
    detail::Linear l;
    l.out = static_cast<int>(t.shape[0]);
    l.in = static_cast<int>(t.shape[1]);
    l.w = t.data;
    if (auto it = w_.find(prefix + ".bias"); it != w_.end()) {
      if (it->second.data.size() != static_cast<std::size_t>(l.out))
        throw std::runtime_error("bias " + prefix + ".bias has the wrong size");
      l.b = it->second.data;
    }
    return l;
  }
  detail::Norm norm(const std::string& prefix) {
    const FloatTensor& w = need(prefix + ".weight");
    const FloatTensor& b = need(prefix + ".bias");
    // Only the first d entries are kept, so a longer vector is accepted and cut.
    if (w.data.size() < static_cast<std::size_t>(d_) || b.data.size() < static_cast<std::size_t>(d_))
      throw std::runtime_error("norm " + prefix + " is smaller than the model width");
    return {std::vector<float>(w.data.begin(), w.data.begin() + d_), std::vector<float>(b.data.begin(), b.data.begin() + d_)};
  }
  detail::Attention attention(const std::string& prefix, int heads) {
    detail::Attention a;
    a.q = linear(prefix + ".q_proj", d_, d_, true);
    a.k = linear(prefix + ".k_proj", d_, d_, true);
    a.v = linear(prefix + ".v_proj", d_, d_, true);
    a.o = linear(prefix + ".out_proj", d_, d_, true);
    a.heads = heads;
    return a;
  }
  detail::Layer layer(const std::string& key, int heads, bool decoder) {
    detail::Layer l;
    l.self = attention(key + ".self_attn", heads);
    l.selfNorm = norm(key + ".self_attn_layer_norm");
    if (decoder) {
      l.cross = attention(key + ".encoder_attn", heads);
      l.crossNorm = norm(key + ".encoder_attn_layer_norm");
    }
    // fc2 must map fc1's width back to d so the residual add in encode and decodeLast lines up.
    l.fc1 = linear(key + ".fc1", 0, d_, false);
    l.fc2 = linear(key + ".fc2", d_, l.fc1.out, true);
    l.ffnNorm = norm(key + ".final_layer_norm");
    return l;
  }

 private:
  std::unordered_map<std::string, FloatTensor>& w_;
  int d_;
};

// Dot product in eight running partial sums, which the compiler keeps in vector registers.
inline float dot(const float* a, const float* b, int n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  // The partial sums are combined in a fixed pairwise order, and the tail loop covers any n that
  // is not a multiple of 8.
  float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y[rows, out] = x[rows, in] W^T + b
Mat apply(const detail::Linear& l, const Mat& x, int rows) {
  // x must hold rows × l.in floats and the result has rows × l.out; a missing bias adds 0.
  Mat y(static_cast<std::size_t>(rows) * l.out);
  for (int r = 0; r < rows; ++r) {
    const float* xr = &x[static_cast<std::size_t>(r) * l.in];
    float* yr = &y[static_cast<std::size_t>(r) * l.out];
    for (int o = 0; o < l.out; ++o)
      yr[o] = dot(xr, &l.w[static_cast<std::size_t>(o) * l.in], l.in) + (l.b.empty() ? 0.f : l.b[o]);
  }
  return y;
}

// Normalises each row of width d to zero mean and unit variance with epsilon 1e-5, accumulating in
// double, then scales and shifts it by the norm's weight and bias.
void layerNorm(Mat& x, const detail::Norm& n, int rows, int d) {
  for (int r = 0; r < rows; ++r) {
    float* xr = &x[static_cast<std::size_t>(r) * d];
    double mean = 0, var = 0;
    for (int i = 0; i < d; ++i) mean += xr[i];
    mean /= d;
    for (int i = 0; i < d; ++i) var += (xr[i] - mean) * (xr[i] - mean);
    var /= d;
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    for (int i = 0; i < d; ++i) xr[i] = static_cast<float>((xr[i] - mean) * inv) * n.w[i] + n.b[i];
  }
}

// Multi-head attention of q rows over projected keys and values [kvRows, d], no mask.
Mat attendProjected(const detail::Attention& a, const Mat& qIn, int qRows, const Mat& k, const Mat& v, int kvRows, int d) {
  const Mat q = apply(a.q, qIn, qRows);
  // Each head owns a contiguous slice of hd = d / heads columns in q, k, v and out; the
  // constructor requires heads to divide d.
  const int hd = d / a.heads;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  Mat out(static_cast<std::size_t>(qRows) * d, 0.f);
  std::vector<float> scores(static_cast<std::size_t>(kvRows));
  for (int h = 0; h < a.heads; ++h) {
    for (int i = 0; i < qRows; ++i) {
      const float* qi = &q[static_cast<std::size_t>(i) * d + h * hd];
      // Subtracting the row maximum before exp keeps the softmax from overflowing without changing
      // its result.
      float mx = -std::numeric_limits<float>::infinity();
      for (int j = 0; j < kvRows; ++j) {
        const float* kj = &k[static_cast<std::size_t>(j) * d + h * hd];
        float s = 0;
        for (int t = 0; t < hd; ++t) s += qi[t] * kj[t];
        scores[j] = s * scale;
        mx = std::max(mx, scores[j]);
      }
      double sum = 0;
      for (int j = 0; j < kvRows; ++j) {
        scores[j] = std::exp(scores[j] - mx);
        sum += scores[j];
      }
      float* oi = &out[static_cast<std::size_t>(i) * d + h * hd];
      for (int j = 0; j < kvRows; ++j) {
        const float p = static_cast<float>(scores[j] / sum);
        const float* vj = &v[static_cast<std::size_t>(j) * d + h * hd];
        for (int t = 0; t < hd; ++t) oi[t] += p * vj[t];
      }
    }
  }
  return apply(a.o, out, qRows);
}

Mat attend(const detail::Attention& a, const Mat& qIn, int qRows, const Mat& kvIn, int kvRows, int d) {
  // Projects kvIn to keys and values on every call; decodeLast bypasses this for cross-attention
  // by passing CrossKV to attendProjected.
  return attendProjected(a, qIn, qRows, apply(a.k, kvIn, kvRows), apply(a.v, kvIn, kvRows), kvRows, d);
}

// Keys and values of the encoder states for every decoder layer: fixed for one word.
struct CrossKV {
  // Entry li holds layer li's projected encoder keys or values, [encoder rows, d].
  std::vector<Mat> k, v;
};

Mat feedForward(const detail::Layer& l, const Mat& x, int rows) {
  Mat h = apply(l.fc1, x, rows);
  // Exact GELU, 0.5·v·(1 + erf(v/√2)), rather than the tanh approximation.
  for (float& v : h) v = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
  return apply(l.fc2, h, rows);
}

void addInPlace(Mat& a, const Mat& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
}

// Token ids are clamped into [0, vocab - 1], so an out-of-range id still reads a valid row.
// Position i uses row i + 2, so the table needs at least ids.size() + 2 rows; graphemesToTokens
// and generate cap their sequences to keep this true.
Mat embed(const detail::BARTWeights& m, const FloatTensor& pos, const std::vector<std::int64_t>& ids) {
  const int d = m.d;
  Mat h(ids.size() * static_cast<std::size_t>(d));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t id = std::clamp<std::int64_t>(ids[i], 0, m.vocab - 1);
    const float* e = &m.shared[static_cast<std::size_t>(id) * d];
    const float* p = &pos.data[(i + 2) * static_cast<std::size_t>(d)];
    for (int t = 0; t < d; ++t) h[i * d + t] = e[t] + p[t];
  }
  return h;
}

Mat encode(const detail::BARTWeights& m, const std::vector<std::int64_t>& ids) {
  const int n = static_cast<int>(ids.size());
  Mat h = embed(m, m.encPos, ids);
  layerNorm(h, m.encNorm, n, m.d);
  // Each sublayer's output is added to its input and the sum normalised afterwards, first for
  // self-attention, then for the feed-forward block.
  for (const auto& l : m.enc) {
    Mat a = attend(l.self, h, n, h, n, m.d);
    addInPlace(h, a);
    layerNorm(h, l.selfNorm, n, m.d);
    Mat f = feedForward(l, h, n);
    addInPlace(h, f);
    layerNorm(h, l.ffnNorm, n, m.d);
  }
  return h;
}

// Logits of the last decoder position.
std::vector<float> decodeLast(const detail::BARTWeights& m, const std::vector<std::int64_t>& ids, const CrossKV& cross,
                              int encRows) {
  const int n = static_cast<int>(ids.size());
  // The whole decoder sequence is embedded and run again at every step; only the cross-attention
  // keys and values are reused.
  Mat h = embed(m, m.decPos, ids);
  layerNorm(h, m.decNorm, n, m.d);
  for (std::size_t li = 0; li < m.dec.size(); ++li) {
    const auto& l = m.dec[li];
    Mat a = attend(l.self, h, n, h, n, m.d);
    addInPlace(h, a);
    layerNorm(h, l.selfNorm, n, m.d);
    Mat c = attendProjected(l.cross, h, n, cross.k[li], cross.v[li], encRows, m.d);
    addInPlace(h, c);
    layerNorm(h, l.crossNorm, n, m.d);
    Mat f = feedForward(l, h, n);
    addInPlace(h, f);
    layerNorm(h, l.ffnNorm, n, m.d);
  }
  const float* last = &h[static_cast<std::size_t>(n - 1) * m.d];
  std::vector<float> logits(static_cast<std::size_t>(m.vocab));
  // The bias index is taken modulo the bias size, so a single-entry bias applies to every token
  // and a full one maps one-to-one.
  for (int v = 0; v < m.vocab; ++v) logits[v] = m.logitBias[static_cast<std::size_t>(v) % m.logitBias.size()];
  // The logits reuse the shared embedding matrix as the output projection.
  for (int v = 0; v < m.vocab; ++v) logits[v] += dot(last, &m.shared[static_cast<std::size_t>(v) * m.d], m.d);
  return logits;
}

// Returns nullopt when the file cannot be opened; the constructor then reports configNotFound.
std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

EnglishFallbackNetwork::EnglishFallbackNetwork(bool british, const std::filesystem::path& directory) : british_(british) {
  // The British variant loads gb files and falls back to the us file of the same name when the gb
  // one is missing; the US variant never looks at gb files.
  const std::string prefix = british ? "gb" : "us";
  auto pick = [&](const std::string& name) {
    std::filesystem::path p = directory / (prefix + name);
    std::error_code ec;
    if (british && !std::filesystem::exists(p, ec)) p = directory / ("us" + name);
    return p;
  };
  const auto configText = readFile(pick("_bart_config.json"));
  std::optional<BARTConfig> config = configText ? BARTConfig::decode(*configText) : std::nullopt;
  // An unreadable file and an undecodable configuration both report configNotFound.
  if (!config) throw FallbackLoadError(FallbackLoadError::Kind::configNotFound, directory);
  std::unordered_map<std::string, FloatTensor> weights;
  try {
    weights = loadSafetensorsAsFloat(pick("_bart.safetensors"));
  } catch (const std::exception&) {
    // Any failure to open or parse the weights file is reported as weightsNotFound.
    throw FallbackLoadError(FallbackLoadError::Kind::weightsNotFound, directory);
  }
  configuration_ = std::move(*config);
  const BARTConfig& c = configuration_;
  auto invalid = [&](const std::string& why) { return FallbackLoadError(FallbackLoadError::Kind::invalidModel, directory, why); };
  // These bounds keep d and the head counts usable as int and make the head width d / heads an
  // exact integer.
  if (c.dModel <= 0 || c.dModel > 65536 || c.encoderAttentionHeads <= 0 || c.decoderAttentionHeads <= 0 ||
      c.dModel % c.encoderAttentionHeads != 0 || c.dModel % c.decoderAttentionHeads != 0)
    throw invalid("head counts must be positive and divide d_model");
  if (c.eosTokenId < 0 || c.eosTokenId > std::numeric_limits<std::int32_t>::max() || c.bosTokenId < 0 ||
      c.encoderLayers < 0 || c.decoderLayers < 0 || c.encoderLayers > 1024 || c.decoderLayers > 1024)
    throw invalid("token ids or layer counts out of range");
  auto model = std::make_unique<detail::BARTWeights>();
  const int d = static_cast<int>(c.dModel);
  model->d = d;
  try {
    Builder b(weights, d);
    const FloatTensor& shared = b.need("model.shared.weight");
    // The vocabulary size comes from the embedding rows, not from vocab_size in the configuration.
    if (shared.shape.size() != 2 || shared.shape[1] != d || shared.shape[0] <= 0)
      throw std::runtime_error("model.shared.weight has the wrong shape");
    model->vocab = static_cast<int>(shared.shape[0]);
    model->shared = shared.data;
    for (auto [name, dst] : {std::pair{"model.encoder.embed_positions.weight", &model->encPos},
                              std::pair{"model.decoder.embed_positions.weight", &model->decPos}}) {
      const FloatTensor& t = b.need(name);
      // At least three rows leave room for the two offset rows plus one position, so the rows - 2
      // limits in graphemesToTokens and generate are at least 1.
      if (t.shape.size() != 2 || t.shape[1] != d || t.shape[0] < 3) throw std::runtime_error(std::string(name) + " has the wrong shape");
      *dst = t;
    }
    model->encNorm = b.norm("model.encoder.layernorm_embedding");
    model->decNorm = b.norm("model.decoder.layernorm_embedding");
    model->logitBias = b.need("final_logits_bias").data;
    if (model->logitBias.size() != 1 && model->logitBias.size() != static_cast<std::size_t>(model->vocab))
      throw std::runtime_error("final_logits_bias does not match the vocabulary");
    // Checked once vocab is known, so the bos and eos ids index real embedding rows and logits.
    if (c.bosTokenId >= model->vocab || c.eosTokenId >= model->vocab) throw std::runtime_error("bos or eos id outside the vocabulary");
    for (std::int64_t i = 0; i < c.encoderLayers; ++i)
      model->enc.push_back(b.layer("model.encoder.layers." + std::to_string(i), static_cast<int>(c.encoderAttentionHeads), false));
    for (std::int64_t i = 0; i < c.decoderLayers; ++i)
      model->dec.push_back(b.layer("model.decoder.layers." + std::to_string(i), static_cast<int>(c.decoderAttentionHeads), true));
  } catch (const std::runtime_error& e) {
    // Builder's shape and missing-weight errors become invalidModel, with their message as the
    // detail.
    throw invalid(e.what());
  }
  model_ = std::move(model);
  std::int64_t i = 0;
  // Grapheme ids are character positions in grapheme_chars, and a repeated character keeps its
  // last position; phoneme ids likewise index phoneme_chars.
  for (auto ch : sonarel::detail::chars(c.graphemeChars)) graphemeToToken_[std::string(ch)] = i++;
  i = 0;
  for (auto ch : sonarel::detail::chars(c.phonemeChars)) tokenToPhoneme_[i++] = std::string(ch);
}

EnglishFallbackNetwork::~EnglishFallbackNetwork() = default;

std::vector<std::int64_t> EnglishFallbackNetwork::graphemesToTokens(std::string_view word) const {
  std::vector<std::int64_t> ids{configuration_.bosTokenId};
  // The encoder embeds at most (position rows - 2) ids, bos and eos included.
  const std::size_t limit = static_cast<std::size_t>(model_->encPos.shape[0] - 2);
  // Example: a 64-row encoder table gives a limit of 62; the loop stops once ids holds 61, so at
  // most 60 characters sit between bos and eos.
  for (auto ch : sonarel::detail::chars(word)) {
    if (ids.size() + 1 >= limit) break;
    auto it = graphemeToToken_.find(std::string(ch));
    ids.push_back(it == graphemeToToken_.end() ? 3 : it->second);
  }
  ids.push_back(configuration_.eosTokenId);
  return ids;
}

std::string EnglishFallbackNetwork::tokensToPhonemes(const std::vector<std::int32_t>& ids) const {
  std::string out;
  for (std::int32_t id : ids) {
    // Ids below 4, and ids with no phoneme entry, add nothing; every other id contributes its
    // whole phoneme character, which may be several bytes.
    if (id < 4) continue;
    if (auto it = tokenToPhoneme_.find(id); it != tokenToPhoneme_.end()) out += it->second;
  }
  return out;
}

// Greedy decoding. maxLength bounds the returned ids, a trailing eos included. When the model
// predicts eos the output omits it; the output ends with eos only when the step limit is reached.
std::vector<std::int32_t> EnglishFallbackNetwork::generate(const std::vector<std::int64_t>& inputIds, int maxLength) const {
  std::vector<std::int32_t> out;
  const auto eos = static_cast<std::int32_t>(configuration_.eosTokenId);
  if (maxLength <= 0) return out;
  if (maxLength == 1) return {eos};
  std::vector<std::int64_t> enc = inputIds;
  const std::size_t encLimit = static_cast<std::size_t>(model_->encPos.shape[0] - 2);
  // Oversized input is cut to the encoder table's limit and its last id replaced by eos; an empty
  // input becomes a lone eos, so encode always has at least one row.
  if (enc.size() > encLimit) {
    enc.resize(encLimit);
    if (!enc.empty()) enc.back() = configuration_.eosTokenId;
  }
  if (enc.empty()) enc.push_back(configuration_.eosTokenId);
  const Mat encoded = encode(*model_, enc);
  const int encRows = static_cast<int>(enc.size());
  CrossKV cross;
  // Cross-attention keys and values depend only on the encoder output, so they are projected once
  // per word instead of once per step.
  for (const auto& l : model_->dec) {
    cross.k.push_back(apply(l.cross.k, encoded, encRows));
    cross.v.push_back(apply(l.cross.v, encoded, encRows));
  }
  // The decoder sequence may not outgrow its position table either.
  const int decLimit = static_cast<int>(model_->decPos.shape[0] - 2);
  // At step s the sequence holds s + 1 ids, so steps ≤ decLimit keeps every position row in range.
  // Example: maxLength 50 with a 64-row table gives min(49, 62) = 49 steps.
  const int steps = std::min(maxLength - 1, decLimit);
  std::vector<std::int64_t> seq{configuration_.bosTokenId};
  for (int step = 0; step < steps; ++step) {
    const std::vector<float> logits = decodeLast(*model_, seq, cross, encRows);
    // Takes the argmax of the logits; max_element picks the lowest id among ties.
    const auto next = static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    if (next == eos) return out;
    out.push_back(next);
    seq.push_back(next);
  }
  out.push_back(eos);
  return out;
}

std::pair<std::string, int> EnglishFallbackNetwork::spell(const MToken& token) const {
  // Runs the token's text through graphemes to tokens, greedy decoding capped at 50 ids, and
  // tokens to phonemes; the second element is always 1.
  return {tokensToPhonemes(generate(graphemesToTokens(token.text), 50)), 1};
}

}  // namespace sonarel
