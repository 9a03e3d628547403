#pragma once
// Layout helpers shared by the op implementations. Internal to the array library.

#include <string>

#include "Platform/Array/array.h"

namespace mx::detail {

std::string shape_string(const Shape& shape);
array::Flags compute_flags(const Shape& shape, const Strides& strides);
// Normalises a possibly negative axis; throws naming `op` when out of range.
int normalize_axis(int axis, int ndim, const char* op);

}  // namespace mx::detail
