// What every benchmark reports alike: the median of its rounds, their spread
// and the process's peak resident size.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace davevizida::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Largest minus smallest round, as a share of the median: how far one figure
// can be trusted.
inline double Spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  double m = Median(v);
  return m == 0 ? 0 : (*hi - *lo) / m;
}

// The median of one field over a benchmark's recorded rounds.
template <typename Run>
double MedianOf(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> v;
  v.reserve(runs.size());
  for (const Run& r : runs) v.push_back(r.*field);
  return Median(std::move(v));
}

// Peak resident size of this process so far (VmHWM), in MiB.
inline double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// One field of /proc/self/status ("VmRSS", "VmHWM"), in MiB; 0 when unread.
inline double ProcStatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// Gives freed heap memory back to the system, so that resident figures show
// what is held rather than what the allocator kept.
inline void TrimHeap() {
  malloc_trim(0);
}

// Starts the peak resident size (VmHWM) over from what is resident now, so
// that one phase of a benchmark can report its own peak.
inline void ResetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace davevizida::bench
