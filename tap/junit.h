// A TAP report as JUnit XML, which CI dashboards (GitLab's, Jenkins')
// read: one testcase a point, named as the point is without its counts; a
// not ok point fails with its YAML block as the failure's text, a SKIP is
// skipped with its reason, a bail-out or a report that ends before its
// plan is an error.
#pragma once

#include "result.h"

#include <string>
#include <string_view>

namespace tap {

// Why the file cannot be the JUnit file: checked before anything runs, so
// that no run is lost to a path that cannot be written; empty when it can.
// The words go before the path: "cannot be written (Permission denied)".
std::string junit_path_problem(const std::string &path);

// The XML of the report, its testsuite named suite, taking seconds.
base::result<std::string> junit_xml(std::string_view report,
                                    std::string_view suite, double seconds);

// junit_xml, written to path (replaced whole).
base::result<void> write_junit(const std::string &path, std::string_view report,
                               std::string_view suite, double seconds);

} // namespace tap
