// The installed tools under test and the files the suite gives them, each
// named by a variable that CTest sets.
#pragma once

#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace exec_tid_check_test {

inline std::string setting(const char *name) {
  const char *value = getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set");
  }
  return value;
}

// Digits that differ from run to run, as "{pid}" and "{seconds}", so that
// a test asserts every other byte.
std::string without_varying_numbers(const std::string &text);

// Each "    pid: N" of a report's YAML blocks, and every N in its block, as
// "{pid}", then without_varying_numbers: what the runner saw is asserted
// against the run's own PID.
std::string with_pid_placeholders(std::string text);

// Every list item of a report's YAML that is not the run's PID (already
// "{pid}") as "{tid}": the thread IDs a tracer or /proc showed.
std::string with_tid_placeholders(std::string text);

// The ELF header of an executable for IA-64, which no machine here runs.
std::string foreign_elf_header();

} // namespace exec_tid_check_test
