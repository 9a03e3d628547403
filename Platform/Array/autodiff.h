#pragma once
// Reverse-mode differentiation of functions built from array ops. While a
// transform runs, the ops report themselves to a tape; the tape is walked
// backwards with each op's vector-Jacobian product. Outside a transform
// nothing is kept.

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/compile.h"

namespace mx {

namespace nn {
class Module;
template <class T>
class NestedDictionary;
using ModuleParameters = NestedDictionary<array>;
}  // namespace nn

// An op met on the way back that has no gradient rule (scatter_prod, qr of a
// wide matrix, quantize, non-affine dequantize; on complex values all but the
// FFTs, real/imag/make_complex/conjugate/abs/angle/exp_complex/polar,
// add/subtract/multiply/divide/negative, sum and the layout ops). A complex
// cotangent is dL/dRe + i dL/dIm. Integer and boolean results are constants:
// nothing flows through them.
class GradientError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using ArraysFunction = ArrayFunction;
// (primals, cotangents of the outputs, outputs) -> cotangents of the primals.
using VjpFunction = VJPFunction;

// Runs fun(primals) and pulls the cotangents (one per output, shaped like it)
// back to the primals. Returns (outputs, cotangents of the primals); a primal
// the outputs do not depend on gets zeros.
std::pair<std::vector<array>, std::vector<array>> vjp(const ArraysFunction& fun, const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents);
std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent);

// fun's first output must be a scalar; gradients are taken for the listed arguments.
using ValueAndGradFunction =
    std::function<std::pair<std::vector<array>, std::vector<array>>(const std::vector<array>&)>;
ValueAndGradFunction value_and_grad(ArraysFunction fun, std::vector<int> argnums = {0});
std::function<std::pair<array, array>(const array&)> value_and_grad(std::function<array(const array&)> fun);
std::function<std::vector<array>(const std::vector<array>&)> grad(ArraysFunction fun, std::vector<int> argnums = {0});
std::function<array(const array&)> grad(std::function<array(const array&)> fun);

// Gradients with respect to a model's trainable parameters. fun(model, inputs)
// returns outputs whose first is the scalar loss; the gradients come back as a
// tree keyed like model.trainable_parameters() (frozen parameters are absent).
using ModuleLossFunction = std::function<std::vector<array>(nn::Module&, const std::vector<array>&)>;
using ModuleValueAndGradFunction =
    std::function<std::pair<std::vector<array>, nn::ModuleParameters>(nn::Module&, const std::vector<array>&)>;
ModuleValueAndGradFunction value_and_grad(nn::Module& model, ModuleLossFunction fun);

// custom_function (declared with compile): inside a gradient transform its
// forward runs untraced and fun_vjp gives its cotangents (it may recompute
// the forward's intermediates); without fun_vjp it is traced like any code.

}  // namespace mx
