// Prints every figure, then each measurement as a ratio of its reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the runs as usual, then records each run's per-iteration real time by full name. Failed
  // runs and the _stddev and _cv aggregate rows are left out.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const bool spread = name.ends_with("_stddev") || name.ends_with("_cv");
      if (!r.error_occurred && !spread) times_[name] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // measured name prefix -> reference name prefix
    const std::pair<std::string, std::string> pairs[] = {{"loadConfig/", "rapidjsonDom/"}, {"windowed", "wholeLine"}};
    // A recorded name that starts with a measured prefix is paired with the same name under the
    // reference prefix: "windowedX" at 3 ms against "wholeLineX" at 2 ms prints 1.50x. Times are
    // in each run's own unit. A missing or non-positive reference is skipped.
    for (const auto& [name, time] : times_) {
      for (const auto& [measured, reference] : pairs) {
        if (name.rfind(measured, 0) != 0) continue;
        auto ref = times_.find(reference + name.substr(measured.size()));
        if (ref == times_.end() || ref->second <= 0) continue;
        std::printf("%-40s %.2fx of %s\n", name.c_str(), time / ref->second, ref->first.c_str());
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
