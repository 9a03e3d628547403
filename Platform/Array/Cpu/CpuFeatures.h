#pragma once
// Instruction-set levels the CPU kernels may use, found once from cpuid and
// what the operating system enables (xgetbv), lowered by BURNIX_ISA.

namespace mx::cpu {

// Ordered: a level includes every level below it.
enum class IsaLevel { scalar = 0, avx2 = 1, avx512 = 2 };

struct CpuFeatures {
  bool avx2 = false;        // with FMA, F16C and BMI2
  bool avx512 = false;      // F, BW, VL, DQ, CD and the OS saves zmm state
  bool avx512vnni = false;
  bool avx512bf16 = false;
  bool avxvnni = false;
  bool amxTile = false;     // AMX present; using it still needs a permission request
  bool amxInt8 = false;
  bool amxBf16 = false;
};

// What the CPU and the OS offer, regardless of BURNIX_ISA.
const CpuFeatures& cpuFeatures();

// The highest level the machine offers.
IsaLevel supportedIsaLevel();

// The level kernels use: supportedIsaLevel(), lowered by the environment
// variable BURNIX_ISA ("scalar", "avx2" or "avx512"; a higher level than the
// machine offers, or an unknown name, is ignored with a log line).
IsaLevel activeIsaLevel();

// Replaces the active level for kernel tests; clamped to supportedIsaLevel().
// Returns the level that was active before.
IsaLevel setActiveIsaLevel(IsaLevel level);

const char* isaLevelName(IsaLevel level);

// Whether kernels at the avx512 level use the VNNI integer dot products
// where the CPU has them (on by default; tests turn it off to hold the plain
// AVX-512 paths against the reference too). Returns the previous setting.
bool avx512VnniActive();
bool setAvx512VnniActive(bool on);

}  // namespace mx::cpu
