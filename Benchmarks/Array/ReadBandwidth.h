#pragma once
// The memory read-bandwidth probe every bandwidth ratio of the array
// benchmarks is measured against; run once per process.

namespace bench {

// Best of several passes summing 1 GiB on every pool thread, in GB/s.
double read_bandwidth_gbs();

}  // namespace bench
