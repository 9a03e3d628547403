/*
 * Detects the processor's vector features once, turns them into an instruction-set level, and
 * keeps a process-wide active level that kernels read to choose an implementation. `cpuFeatures`
 * caches the result of `detect` on first use. The active level starts at the supported level, or
 * at the level named by `BURNIX_ISA` if the machine offers it, and `setActiveIsaLevel` can change
 * it later, never above what is supported. A separate switch turns AVX-512 VNNI on or off beneath
 * the active level. Builds for other architectures report default features.
 */
#include "Platform/Array/Cpu/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Log/Log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace mx::cpu {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// `xgetbv` with ECX 0 reads XCR0, which shows the register state the operating system saves; a
// CPUID flag alone does not make that state usable.
unsigned long long readXcr0() {
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28),
             f16c = c & (1u << 29);
  // `xgetbv` may only run when OSXSAVE is set, so this check must come before `readXcr0`.
  if (!osxsave || !avx) return f;
  const unsigned long long xcr0 = readXcr0();
  const bool osYmm = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
  const bool osZmm = (xcr0 & 0xe6) == 0xe6;          // plus opmask, ZMM_Hi256, Hi16_ZMM
  const bool osAmx = (xcr0 & (3ull << 17)) == (3ull << 17);  // XTILECFG, XTILEDATA
  if (!osYmm) return f;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const unsigned b7 = b, c7 = c, d7 = d;
  const bool avx2 = b7 & (1u << 5), bmi2 = b7 & (1u << 8);
  // AVX2 counts only together with FMA, F16C and BMI2, so a CPU missing any of these stays at the
  // scalar level.
  f.avx2 = avx2 && fma && f16c && bmi2;
  const bool f512 = b7 & (1u << 16), dq = b7 & (1u << 17), cd = b7 & (1u << 28),
             bw = b7 & (1u << 30), vl = b7 & (1u << 31);
  f.avx512 = f.avx2 && osZmm && f512 && dq && cd && bw && vl;
  f.avx512vnni = f.avx512 && (c7 & (1u << 11));
  f.amxBf16 = osAmx && (d7 & (1u << 22));
  f.amxTile = osAmx && (d7 & (1u << 24));
  f.amxInt8 = osAmx && (d7 & (1u << 25));
  // Subleaf 1 reports its flags in EAX, not EBX.
  __cpuid_count(7, 1, a, b, c, d);
  f.avxvnni = f.avx2 && (a & (1u << 4));
  f.avx512bf16 = f.avx512 && (a & (1u << 5));
  return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

IsaLevel levelOf(const CpuFeatures& f) {
  if (f.avx512) return IsaLevel::avx512;
  if (f.avx2) return IsaLevel::avx2;
  return IsaLevel::scalar;
}

// If the variable is unset or empty, the supported level is used. An unknown value logs an error,
// and a level above the supported one logs a notice; both fall back to the supported level.
IsaLevel initialLevel() {
  const IsaLevel supported = supportedIsaLevel();
  const char* env = std::getenv("BURNIX_ISA");
  if (!env || !*env) return supported;
  IsaLevel wanted;
  if (std::strcmp(env, "scalar") == 0) {
    wanted = IsaLevel::scalar;
  } else if (std::strcmp(env, "avx2") == 0) {
    wanted = IsaLevel::avx2;
  } else if (std::strcmp(env, "avx512") == 0) {
    wanted = IsaLevel::avx512;
  } else {
    platform::Logger("Array", "cpu").error(std::string("BURNIX_ISA=") + env +
                                           " is not one of scalar, avx2, avx512; using " +
                                           isaLevelName(supported));
    return supported;
  }
  if (wanted > supported) {
    platform::Logger("Array", "cpu").notice(std::string("BURNIX_ISA=") + env +
                                            " is not offered by this machine; using " +
                                            isaLevelName(supported));
    return supported;
  }
  return wanted;
}

std::atomic<int>& activeSlot() {
  // As a function-local static, the slot is set up once on first use, so the environment is read
  // only once.
  static std::atomic<int> slot{static_cast<int>(initialLevel())};
  return slot;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detect();
  return features;
}

IsaLevel supportedIsaLevel() { return levelOf(cpuFeatures()); }

// A relaxed load is enough because no other data is published with the level.
IsaLevel activeIsaLevel() { return static_cast<IsaLevel>(activeSlot().load(std::memory_order_relaxed)); }

IsaLevel setActiveIsaLevel(IsaLevel level) {
  if (level > supportedIsaLevel()) level = supportedIsaLevel();
  // Returns the level that was active before the change.
  return static_cast<IsaLevel>(activeSlot().exchange(static_cast<int>(level)));
}

namespace {
std::atomic<bool>& vnniSlot() {
  static std::atomic<bool> slot{true};
  return slot;
}
}  // namespace

bool avx512VnniActive() {
  // Needs the hardware feature, the avx512 level being active, and the switch, which starts on.
  return cpuFeatures().avx512vnni && activeIsaLevel() == IsaLevel::avx512 &&
         vnniSlot().load(std::memory_order_relaxed);
}

bool setAvx512VnniActive(bool on) { return vnniSlot().exchange(on); }

const char* isaLevelName(IsaLevel level) {
  switch (level) {
    case IsaLevel::scalar: return "scalar";
    case IsaLevel::avx2: return "avx2";
    case IsaLevel::avx512: return "avx512";
  }
  // Reached only for values outside the listed enumerators.
  return "scalar";
}

}  // namespace mx::cpu
