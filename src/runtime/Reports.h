// Reports: the lines the runtime writes about a task on its own, outside
// any script's output: an uncaught exception, an unhandled rejection, a
// neighbour's message refused, a neighbour that stalled.
//
// Every report goes through writeReport. A task with no sink has its
// reports written to standard error (after what print left on standard
// output), as they always were; a task given a sink by a service above the
// runtime (a trusted script's hook, which makes them log lines) has each
// report handed to the sink instead, whole, with its kind. The runtime
// never knows what the sink is.
#pragma once

#include <string>

class Task;

enum class ReportKind {
  kException,  // "exception": an exception no script caught
  kRejection,  // "rejection": a rejection no reaction handled
  kRefused,    // "refused": a neighbour's message refused, the link broken
  kStalled,    // "stalled": a neighbour that took nothing of what it is owed
  kNoTask,     // "no task": a message for a task that is not there
};

// The kind's name, as a script sees it.
const char* reportKindName(ReportKind kind);

// What takes a task's reports in place of standard error.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // One report: whole lines, each ending in '\n'. Called wherever the
  // runtime reports, script may be unable to run (a termination): a sink
  // that calls script does so later, from the loop.
  virtual void take(ReportKind kind, const std::string& text) = 0;
};

// Writes one report of task (null: of no task) to its sink, or to
// standard error.
void writeReport(Task* task, ReportKind kind, const std::string& text);

// Writes a report to standard error, as a task with no sink has it.
void writeReportToStandardError(const std::string& text);
