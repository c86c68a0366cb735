#include "runtime/Reports.h"

#include <cstdio>

#include "runtime/Task.h"

const char* reportKindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::kException:
      return "exception";
    case ReportKind::kRejection:
      return "rejection";
    case ReportKind::kRefused:
      return "refused";
    case ReportKind::kStalled:
      return "stalled";
    case ReportKind::kNoTask:
      return "no task";
  }
  return "report";
}

void writeReportToStandardError(const std::string& text) {
  // Standard error is unbuffered; flush what print left first so the two
  // streams keep their order when they share a terminal or a file.
  fflush(stdout);
  fwrite(text.data(), 1, text.size(), stderr);
}

void writeReport(Task* task, ReportKind kind, const std::string& text) {
  ReportSink* sink = task != nullptr ? task->reportSink() : nullptr;
  if (sink != nullptr) {
    sink->take(kind, text);
    return;
  }
  writeReportToStandardError(text);
}
