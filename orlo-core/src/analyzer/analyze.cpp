#include "analyzer/analyze.h"

#include <string>

#include "serial/codec.h"

namespace orlo::analyzer::analyze {

types::scan::ScanSummary summarize(std::span<const types::finding::Finding> findings) {
  types::scan::ScanSummary summary;
  for (const types::finding::Finding& f : findings) {
    summary.total_bytes += f.size_bytes;
    summary.by_category[std::string(serial::name_of(f.category))] += f.size_bytes;
  }
  summary.finding_count = findings.size();
  return summary;
}

}  // namespace orlo::analyzer::analyze
