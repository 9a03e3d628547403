#include "Platform/Array/Autodiff/TracedOps.h"

#include "Platform/Array/ops.h"

namespace mx::autodiff {

array conv1d_traced(const array& input, const array& weight, int stride, int padding, int dilation, int groups) {
  if (!input.valid() || !weight.valid() || (input.ndim() != 2 && input.ndim() != 3) || weight.ndim() != 3 ||
      stride < 1 || padding < 0 || dilation < 1 || groups < 1) {
    return array();
  }
  array x = input.ndim() == 2 ? expand_dims(input, 0) : input;
  const int B = x.shape(0), Cin = x.shape(2);
  const int Cout = weight.shape(0), K = weight.shape(1), Cg = weight.shape(2);
  if (Cin % groups != 0 || Cout % groups != 0 || Cg != Cin / groups) return array();
  if (padding > 0) {
    array z = zeros({B, padding, Cin}, x.dtype());
    x = concatenate({z, x, z}, 1);
  }
  const int span = dilation * (K - 1) + 1;
  if (x.shape(1) < span) return array();
  const int Tout = (x.shape(1) - span) / stride + 1;
  const int Og = Cout / groups;
  array out;
  for (int k = 0; k < K; ++k) {
    array xs = slice(x, {0, k * dilation, 0}, {B, k * dilation + (Tout - 1) * stride + 1, Cin}, {1, stride, 1});
    array wk = squeeze(slice(weight, {0, k, 0}, {Cout, k + 1, Cg}), 1);  // [Cout, Cg]
    array term;
    if (groups == 1) {
      term = matmul(xs, transpose(wk));
    } else if (Cg == 1 && Og == 1) {
      term = multiply(xs, reshape(wk, {Cout}));
    } else {
      array xg = transpose(reshape(xs, {B * Tout, groups, Cg}), {1, 0, 2});
      array wg = reshape(wk, {groups, Og, Cg});
      term = reshape(transpose(matmul(xg, swapaxes(wg, -1, -2)), {1, 0, 2}), {B, Tout, Cout});
    }
    out = out.valid() ? add(out, term) : term;
  }
  return input.ndim() == 2 ? squeeze(out, 0) : out;
}

}  // namespace mx::autodiff
