#pragma once
// The whole layer set.

#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/containers.h"
#include "Platform/Array/nn/dropout.h"
#include "Platform/Array/nn/embedding.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/normalization.h"
#include "Platform/Array/nn/positional_encoding.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/nn/recurrent.h"
#include "Platform/Array/nn/transformer.h"
