// The report read as TAP, line by line, and written as JUnit XML through
// pugixml.
#include "junit.h"

#include "numbers.h"
#include "point_line.h"

#include <pugixml.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace tap {
namespace {

using namespace std::string_view_literals;

// One test point of the report, with what follows its line.
struct point {
  bool ok = true;
  std::string description; // after its number
  std::string name;
  std::optional<std::string> skip_reason;
  std::string line; // the point's line, as the report has it
  std::string yaml; // its YAML block, "  ---" to "  ...", as it came
};

// What a report holds for JUnit: its points, its plan, its bail-out, and
// its comments (the totals among them), in order.
struct reading {
  std::vector<point> points;
  std::string comments;
  std::optional<std::size_t> planned;
  std::optional<std::string> bail_out;
};

constexpr std::string_view skip_directive = " # SKIP";

// Whether the text is a list of counts, "3 ok, 1 lost", or "none".
bool is_count_list(std::string_view text) {
  if (text == "none") {
    return true;
  }
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(", "), text.size());
    const std::string_view count = text.substr(0, end);
    const std::size_t blank = count.find(' ');
    if (blank == 0 || blank == std::string_view::npos ||
        count.substr(0, blank).find_first_not_of("0123456789") !=
            std::string_view::npos ||
        count.substr(blank + 1).empty() ||
        count.substr(blank + 1).find_first_not_of(
            "abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos) {
      return false;
    }
    text.remove_prefix(std::min(end + 2, text.size()));
  }
  return true;
}

// A point's name: its description without its directive, and without the
// runner's counts (" 100 runs: 100 ok"), which change from run to run; an
// observer's point ("- observer NAME: POINT: 99 ok, 1 lost") without TAP's
// dash and its counts.
std::string name_of(std::string_view description) {
  std::string_view name = description.substr(0, description.find(" # "));
  if (name.starts_with("- ")) {
    name.remove_prefix(2);
  }
  const std::size_t runs = name.rfind(" runs: ");
  if (runs != std::string_view::npos) {
    const std::size_t blank = name.rfind(' ', runs - 1);
    const std::string_view count = name.substr(blank + 1, runs - blank - 1);
    if (blank != std::string_view::npos && !count.empty() &&
        count.find_first_not_of("0123456789") == std::string_view::npos) {
      name = name.substr(0, blank);
    }
  } else if (const std::size_t counts = name.rfind(": ");
             counts != std::string_view::npos &&
             is_count_list(name.substr(counts + 2))) {
    name = name.substr(0, counts);
  }
  return std::string(name);
}

// "ok 3 rest" or "not ok 3 rest", else none.
std::optional<point> point_of(std::string_view line) {
  const std::optional<point_line> read = as_point(line);
  if (!read) {
    return std::nullopt;
  }
  point taken;
  taken.ok = read->ok;
  taken.line = std::string(line);
  taken.description = std::string(read->rest);
  taken.name = name_of(taken.description);
  const std::size_t skip = taken.description.find(skip_directive);
  if (skip != std::string::npos) {
    const std::size_t reason = skip + skip_directive.size();
    taken.skip_reason = taken.description.substr(
        std::min(reason + 1, taken.description.size()));
  }
  return taken;
}

reading read_report(std::string_view report) {
  reading read;
  bool in_yaml = false;
  while (!report.empty()) {
    const std::size_t end = report.find('\n');
    const std::string_view line = report.substr(0, end);
    report.remove_prefix(end == std::string_view::npos ? report.size()
                                                       : end + 1);
    point *last = read.points.empty() ? nullptr : &read.points.back();
    if (in_yaml) {
      last->yaml += std::string(line) + "\n";
      in_yaml = line != "  ...";
    } else if (std::optional<point> taken = point_of(line)) {
      read.points.push_back(std::move(*taken));
    } else if (line == "  ---" && last != nullptr && last->yaml.empty()) {
      last->yaml = "  ---\n";
      in_yaml = true;
    } else if (line.starts_with("1..")) {
      // "1..0" too: a report of no point.
      if (const auto count = base::parse_number<std::size_t>(line.substr(3))) {
        read.planned = count;
      }
    } else if (line.starts_with("Bail out!")) {
      read.bail_out = std::string(
          line.substr(9).substr(line.size() > 9 && line[9] == ' ' ? 1 : 0));
    } else if (line.starts_with('#')) {
      read.comments += std::string(line) + "\n";
    }
  }
  return read;
}

// Text as XML 1.0 may hold it: a byte it may not, or one that is no part
// of valid UTF-8, as \xNN.
std::string xml_text(std::string_view text) {
  std::string safe;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
    }
    bool valid = byte == '\t' || byte == '\n' || (byte >= 0x20 && byte < 0x7f);
    if (length > 1 && at + length <= text.size()) {
      valid = true;
      for (std::size_t next = 1; next < length; ++next) {
        const auto follow = static_cast<unsigned char>(text[at + next]);
        valid = valid && (follow & 0xc0U) == 0x80U;
      }
    }
    if (valid) {
      safe += text.substr(at, length);
      at += length;
    } else {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      safe += escaped.data();
      ++at;
    }
  }
  return safe;
}

void set(pugi::xml_node node, const char *name, std::string_view value) {
  node.append_attribute(name).set_value(xml_text(value).c_str());
}

void set_counts(pugi::xml_node node, std::string_view name, std::size_t tests,
                std::size_t failures, std::size_t errors, std::size_t skipped,
                double seconds) {
  set(node, "name", name);
  node.append_attribute("tests").set_value(
      static_cast<unsigned long long>(tests));
  node.append_attribute("failures")
      .set_value(static_cast<unsigned long long>(failures));
  node.append_attribute("errors").set_value(
      static_cast<unsigned long long>(errors));
  node.append_attribute("skipped").set_value(
      static_cast<unsigned long long>(skipped));
  node.append_attribute("time").set_value(
      base::fixed_decimals(seconds, 3).c_str());
}

// A child element with a message, and text where there is any.
void add_outcome(pugi::xml_node testcase, const char *kind,
                 std::string_view message, std::string_view text) {
  pugi::xml_node outcome = testcase.append_child(kind);
  set(outcome, "message", message);
  if (!text.empty()) {
    outcome.append_child(pugi::node_pcdata).set_value(xml_text(text).c_str());
  }
}

pugi::xml_node add_testcase(pugi::xml_node suite, std::string_view name,
                            std::string_view classname) {
  pugi::xml_node testcase = suite.append_child("testcase");
  set(testcase, "name", name);
  set(testcase, "classname", classname);
  return testcase;
}

struct string_writer : pugi::xml_writer {
  std::string text;
  void write(const void *data, std::size_t size) override {
    text.append(static_cast<const char *>(data), size);
  }
};

} // namespace

base::result<std::string> junit_xml(std::string_view report,
                                    std::string_view suite, double seconds) {
  const reading read = read_report(report);
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const point &each : read.points) {
    failures += each.ok ? 0U : 1U;
    skipped += each.ok && each.skip_reason ? 1U : 0U;
  }
  // A report that ends before its plan lacks points: one error for them.
  const bool short_of_plan =
      !read.bail_out && (!read.planned || *read.planned > read.points.size());
  const std::size_t errors =
      (read.bail_out ? 1U : 0U) + (short_of_plan ? 1U : 0U);
  const std::size_t tests = read.points.size() + errors;

  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  pugi::xml_node suites = document.append_child("testsuites");
  set_counts(suites, suite, tests, failures, errors, skipped, seconds);
  pugi::xml_node testsuite = suites.append_child("testsuite");
  set_counts(testsuite, suite, tests, failures, errors, skipped, seconds);
  for (const point &each : read.points) {
    pugi::xml_node testcase = add_testcase(testsuite, each.name, suite);
    if (!each.ok) {
      add_outcome(testcase, "failure", each.line, each.yaml);
    } else if (each.skip_reason) {
      add_outcome(testcase, "skipped", *each.skip_reason, {});
    }
  }
  if (read.bail_out) {
    add_outcome(add_testcase(testsuite, "Bail out!", suite), "error",
                *read.bail_out, {});
  }
  if (short_of_plan) {
    const std::string message =
        read.planned
            ? "the report ends after " + std::to_string(read.points.size()) +
                  " of its " + std::to_string(*read.planned) + " points"
            : "the report has no plan";
    add_outcome(add_testcase(testsuite, "the report's plan", suite), "error",
                message, {});
  }
  if (!read.comments.empty()) {
    testsuite.append_child("system-out")
        .append_child(pugi::node_pcdata)
        .set_value(xml_text(read.comments).c_str());
  }
  string_writer writer;
  document.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  if (writer.text.empty()) {
    return base::error{EIO, "pugixml's save"};
  }
  return std::move(writer.text);
}

} // namespace tap
