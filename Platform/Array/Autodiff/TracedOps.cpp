/*
 * Builds 1-D and 2-D convolutions and transposed convolutions from slices, pads, reshapes and
 * matrix products, so a gradient tape can differentiate them. Each kernel tap takes a strided
 * slice of the padded input, multiplies it by that tap's weights in tap_product, and adds the
 * result to a running sum. Transposed convolutions spread the input by the stride, pad or crop it,
 * and call conv2d_traced with the kernel reversed. The 1-D transpose runs as the 2-D one with a
 * height of 1. Inputs that fail a check yield an invalid array.
 */
#include "Platform/Array/Autodiff/TracedOps.h"

#include "Platform/Array/ops.h"

namespace mx::autodiff {

namespace {

// One kernel tap. xs: [B, T, Cin], wk: [Cout, Cin / groups] -> [B, T, Cout].
array tap_product(const array& xs, const array& wk, int groups) {
  // Three paths follow. groups == 1 is one matmul, and one channel per group on both sides is an
  // elementwise multiply. Otherwise each group gets a batched matmul: for groups = 2, Cin = 4 and
  // Cout = 6, Cg = 2 and Og = 3, xs becomes [2, B*T, 2] and the result is [2, B*T, 3], which is
  // reordered to [B, T, 6] group by group.
  const int B = xs.shape(0), T = xs.shape(1);
  const int Cout = wk.shape(0), Cg = wk.shape(1);
  const int Og = Cout / groups;
  if (groups == 1) return matmul(xs, transpose(wk));
  if (Cg == 1 && Og == 1) return multiply(xs, reshape(wk, {Cout}));
  array xg = transpose(reshape(xs, {B * T, groups, Cg}), {1, 0, 2});
  array wg = reshape(wk, {groups, Og, Cg});
  return reshape(transpose(matmul(xg, swapaxes(wg, -1, -2)), {1, 0, 2}), {B, T, Cout});
}

bool channels_fit(int cin, int cout, int cg, int groups) {
  // Requires Cin and Cout to divide by groups and the weight's channel dimension to equal Cin /
  // groups.
  return groups >= 1 && cin % groups == 0 && cout % groups == 0 && cg == cin / groups;
}

// An invalid sum means no term yet, so the first term starts the sum.
array accumulate(const array& sum, const array& term) { return sum.valid() ? add(sum, term) : term; }

}  // namespace

array conv1d_traced(const array& input, const array& weight, int stride, int padding, int dilation, int groups) {
  if (!input.valid() || !weight.valid() || (input.ndim() != 2 && input.ndim() != 3) || weight.ndim() != 3 ||
      stride < 1 || padding < 0 || dilation < 1 || is_complex(input.dtype()) || is_complex(weight.dtype())) {
    return array();
  }
  array x = input.ndim() == 2 ? expand_dims(input, 0) : input;
  const int B = x.shape(0), Cin = x.shape(2);
  const int Cout = weight.shape(0), K = weight.shape(1), Cg = weight.shape(2);
  if (!channels_fit(Cin, Cout, Cg, groups) || K < 1 || Cout < 1) return array();
  // Pads only the time axis, by padding on both ends.
  if (padding > 0) x = pad(x, std::vector<int>{1}, Shape{padding}, Shape{padding});
  // The span is the extent of one dilated kernel. For example, K = 3 and dilation = 2 give span 5,
  // and a padded length of 10 with stride 2 gives Tout = (10 - 5) / 2 + 1 = 3.
  const int span = dilation * (K - 1) + 1;
  if (x.shape(1) < span) return array();
  const int Tout = (x.shape(1) - span) / stride + 1;
  array out;
  for (int k = 0; k < K; ++k) {
    // The stop is chosen to give exactly Tout rows: with k = 2, dilation 2 and stride 2, the slice
    // takes rows 4, 6 and 8.
    array xs = slice(x, {0, k * dilation, 0}, {B, k * dilation + (Tout - 1) * stride + 1, Cin}, {1, stride, 1});
    array wk = squeeze(slice(weight, {0, k, 0}, {Cout, k + 1, Cg}), 1);  // [Cout, Cg]
    out = accumulate(out, tap_product(xs, wk, groups));
  }
  return input.ndim() == 2 ? squeeze(out, 0) : out;
}

array conv2d_traced(const array& input, const array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
                    std::pair<int, int> dilation, int groups) {
  const auto [sh, sw] = stride;
  const auto [ph, pw] = padding;
  const auto [dh, dw] = dilation;
  if (!input.valid() || !weight.valid() || input.ndim() != 4 || weight.ndim() != 4 || sh < 1 || sw < 1 || ph < 0 ||
      pw < 0 || dh < 1 || dw < 1 || is_complex(input.dtype()) || is_complex(weight.dtype())) {
    return array();
  }
  const int B = input.shape(0), Cin = input.shape(3);
  const int Cout = weight.shape(0), KH = weight.shape(1), KW = weight.shape(2), Cg = weight.shape(3);
  if (!channels_fit(Cin, Cout, Cg, groups) || KH < 1 || KW < 1 || Cout < 1) return array();
  // Pads height and width, the axes 1 and 2.
  array x = ph > 0 || pw > 0 ? pad(input, std::vector<int>{1, 2}, Shape{ph, pw}, Shape{ph, pw}) : input;
  const int span_h = dh * (KH - 1) + 1, span_w = dw * (KW - 1) + 1;
  if (x.shape(1) < span_h || x.shape(2) < span_w) return array();
  const int Ho = (x.shape(1) - span_h) / sh + 1, Wo = (x.shape(2) - span_w) / sw + 1;
  array out;
  for (int kh = 0; kh < KH; ++kh) {
    for (int kw = 0; kw < KW; ++kw) {
      array xs = slice(x, {0, kh * dh, kw * dw, 0},
                       {B, kh * dh + (Ho - 1) * sh + 1, kw * dw + (Wo - 1) * sw + 1, Cin}, {1, sh, sw, 1});
      array wk = reshape(slice(weight, {0, kh, kw, 0}, {Cout, kh + 1, kw + 1, Cg}), {Cout, Cg});
      // Flattening the spatial axes to [B, Ho*Wo, Cin] lets the 3-D tap_product serve, and the sum
      // is reshaped back at the end.
      out = accumulate(out, tap_product(reshape(xs, {B, Ho * Wo, Cin}), wk, groups));
    }
  }
  return reshape(out, {B, Ho, Wo, Cout});
}

array conv_transpose2d_traced(const array& input, const array& weight, std::pair<int, int> stride,
                              std::pair<int, int> padding, std::pair<int, int> dilation,
                              std::pair<int, int> output_padding, int groups) {
  const auto [sh, sw] = stride;
  const auto [ph, pw] = padding;
  const auto [dh, dw] = dilation;
  const auto [oph, opw] = output_padding;
  // An output_padding is rejected when it is at least both the stride and the dilation on its
  // axis.
  if (!input.valid() || !weight.valid() || input.ndim() != 4 || weight.ndim() != 4 || sh < 1 || sw < 1 || ph < 0 ||
      pw < 0 || dh < 1 || dw < 1 || oph < 0 || opw < 0 || (oph >= sh && oph >= dh) || (opw >= sw && opw >= dw) ||
      is_complex(input.dtype()) || is_complex(weight.dtype())) {
    return array();
  }
  const int B = input.shape(0), H = input.shape(1), W = input.shape(2), Cin = input.shape(3);
  const int Cout = weight.shape(0), KH = weight.shape(1), KW = weight.shape(2), Cg = weight.shape(3);
  if (!channels_fit(Cin, Cout, Cg, groups) || KH < 1 || KW < 1 || Cout < 1 || H < 1 || W < 1) return array();
  // For example, H = 3, stride 2, padding 1, dilation 1, KH = 3 and output_padding 1 give Ho = 4 -
  // 2 + 2 + 1 + 1 = 6.
  const int Ho = (H - 1) * sh - 2 * ph + dh * (KH - 1) + oph + 1;
  const int Wo = (W - 1) * sw - 2 * pw + dw * (KW - 1) + opw + 1;
  if (Ho < 1 || Wo < 1) return array();
  // y[s*t + d*k - p] += x[t] w[k]: spread x out by the stride, then correlate
  // with the reversed kernel over the input padded by d*(K-1) - p.
  const int Hu = (H - 1) * sh + 1, Wu = (W - 1) * sw + 1;
  array x = input;
  if (sh > 1 || sw > 1) {
    // Places the input at every sh-th row and sw-th column of a zero grid: H = 3 with stride 2
    // fills rows 0, 2 and 4 of Hu = 5.
    x = slice_update(zeros({B, Hu, Wu, Cin}, input.dtype()), input, {0, 0, 0, 0}, {B, Hu, Wu, Cin}, {1, sh, sw, 1});
  }
  // A positive amount is padded and a negative one is cropped. In the example above, lh = 1 and rh
  // = 2, so 5 rows grow to 8, and a stride-1 convolution with span 3 yields 6 rows.
  const int lh = dh * (KH - 1) - ph, lw = dw * (KW - 1) - pw;
  const int rh = lh + oph, rw = lw + opw;
  if (lh > 0 || lw > 0 || rh > 0 || rw > 0) {
    x = pad(x, std::vector<int>{1, 2}, Shape{std::max(lh, 0), std::max(lw, 0)}, Shape{std::max(rh, 0), std::max(rw, 0)});
  }
  if (lh < 0 || lw < 0 || rh < 0 || rw < 0) {
    x = slice(x, {0, std::max(-lh, 0), std::max(-lw, 0), 0},
              {B, x.shape(1) - std::max(-rh, 0), x.shape(2) - std::max(-rw, 0), Cin});
  }
  // Reverses both spatial axes of the kernel with step -1.
  array flipped = slice(weight, {0, KH - 1, KW - 1, 0}, {Cout, -KH - 1, -KW - 1, Cg}, {1, -1, -1, 1});
  // Padding and stride are already applied to x, so the convolution uses stride 1, no padding and
  // the original dilation.
  return conv2d_traced(x, flipped, {1, 1}, {0, 0}, dilation, groups);
}

array conv_transpose1d_traced(const array& input, const array& weight, int stride, int padding, int dilation,
                              int output_padding, int groups) {
  if (!input.valid() || !weight.valid() || (input.ndim() != 2 && input.ndim() != 3) || weight.ndim() != 3) {
    return array();
  }
  array x = input.ndim() == 2 ? expand_dims(input, 0) : input;
  // Adds a height axis of size 1 to the input and the kernel, with stride 1 and no padding on that
  // axis.
  array y = conv_transpose2d_traced(expand_dims(x, 1), expand_dims(weight, 1), {1, stride}, {0, padding},
                                    {1, dilation}, {0, output_padding}, groups);
  // An invalid result from the 2-D form is passed on unchanged.
  if (!y.valid()) return y;
  y = squeeze(y, 1);
  return input.ndim() == 2 ? squeeze(y, 0) : y;
}

}  // namespace mx::autodiff
