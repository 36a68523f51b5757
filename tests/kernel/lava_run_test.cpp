// exec-tid-check-kernel's LAVA jobs of the real kernels, run by lava-run
// where lava-dispatcher is installed and the suite runs as root: each TAP
// line of the guest's report a LAVA test case with the same result.
#include "kernel_tool_run.h"
#include "program.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace exec_tid_check_test {
namespace {

constexpr char lava_run[] = "/usr/bin/lava-run";
// Where lava-run keeps a job's downloads, by job id.
constexpr char lava_scratch[] = "/var/lib/lava/dispatcher/tmp/";

// One LAVA test case: its name and result.
struct LavaCase {
  std::string name;
  std::string result;
  bool operator==(const LavaCase &) const = default;
};

void PrintTo(const LavaCase &found, std::ostream *out) {
  *out << found.name << ": " << found.result;
}

// The text after "KEY": " up to the next quote in one of lava-run's log
// lines (a YAML flow mapping); the keys read here hold no quote.
std::optional<std::string> log_value(const std::string &line,
                                     const std::string &key) {
  const std::string start = "\"" + key + "\": \"";
  const size_t at = line.find(start);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const size_t from = at + start.size();
  return line.substr(from, line.find('"', from) - from);
}

// The guest's console lines in lava-run's log.
std::vector<std::string> console_lines(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  const std::string start = "\"msg\": \"";
  for (std::string line; std::getline(stream, line);) {
    const size_t at = line.find(start);
    if (line.find("\"lvl\": \"target\"") != std::string::npos &&
        at != std::string::npos && line.ends_with("\"}")) {
      const size_t from = at + start.size();
      lines.push_back(line.substr(from, line.size() - 2 - from));
    }
  }
  return lines;
}

// A case name as LAVA makes it: lower case, each run of other characters
// than letters, digits and '_' one '_'.
std::string lava_case_name(const std::string &name) {
  std::string out;
  for (const char letter : name) {
    if (isalnum(static_cast<unsigned char>(letter)) || letter == '_') {
      out += static_cast<char>(tolower(static_cast<unsigned char>(letter)));
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

// The cases the guest's report asks for: a TAP line each, by the file name
// of its program, then the runner's status.
std::vector<LavaCase> cases_of_the_report(const std::string &log) {
  std::vector<LavaCase> cases;
  const std::string status = "exec-tid-check-run: guest report ends, status ";
  for (const std::string &line : console_lines(log)) {
    std::istringstream words(line);
    std::string first;
    std::string number;
    std::string program;
    words >> first;
    if (first == "not") {
      words >> first;
    }
    words >> number >> program;
    const bool tap =
        (line.starts_with("ok ") || line.starts_with("not ok ")) &&
        !number.empty() &&
        number.find_first_not_of("0123456789") == std::string::npos;
    if (tap) {
      const std::string result = line.starts_with("not ok ") ? "fail"
                                 : line.find(" # SKIP") != std::string::npos
                                     ? "skip"
                                     : "pass";
      cases.push_back(
          {lava_case_name(std::filesystem::path(program).filename().string()),
           result});
    } else if (const size_t at = line.find(status); at != std::string::npos) {
      cases.push_back(
          {"exec_tid_check_run",
           line.substr(at + status.size()) == "0" ? "pass" : "fail"});
    }
  }
  return cases;
}

// The results lava-run recorded for one definition, in order.
std::vector<LavaCase> recorded_cases(const std::string &log,
                                     const std::string &definition) {
  std::vector<LavaCase> cases;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (line.find("\"lvl\": \"results\"") != std::string::npos &&
        log_value(line, "definition") == definition) {
      cases.push_back({log_value(line, "case").value_or("?"),
                       log_value(line, "result").value_or("?")});
    }
  }
  return cases;
}

// The processes whose command line holds the text, with their PIDs.
std::vector<std::pair<pid_t, std::string>>
processes_naming(const std::string &text) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code ignored;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string command;
    for (std::string word; std::getline(file, word, '\0');) {
      command += word + ' ';
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid() && command.find(text) != std::string::npos) {
      found.emplace_back(pid, command);
    }
  }
  return found;
}

bool on_path(const std::string &program) {
  const char *path = getenv("PATH");
  std::istringstream directories(path == nullptr ? "" : path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (!directory.empty() &&
        access((directory + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// A real kernel's job, run by lava-run with the project's qemu devices.
class LavaRun : public ScratchDirectory {
protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "lava-run must run as root; this suite runs as uid "
                   << geteuid();
    }
    if (access(lava_run, X_OK) != 0) {
      GTEST_SKIP() << "lava-dispatcher is not installed (no " << lava_run
                   << ")";
    }
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(lava_scratch + job_id, ignored);
    ScratchDirectory::TearDown();
  }

  // Writes the image's job; the arch its context names.
  std::string write_job(const std::string &image,
                        const std::vector<std::string> &settings = {}) {
    const Result written = run_kernel_tool(
        {"--runs", "20", "--lava-job", (scratch / "job").string(), image},
        settings);
    EXPECT_EQ(written.exit_status, 0) << written.describe();
    const std::string job = read_file(scratch / "job" / "job.yaml");
    const std::string context = "\ncontext:\n  arch: ";
    const size_t at = job.find(context);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no context arch in the job:\n" << job;
      return "";
    }
    const size_t from = at + context.size();
    return job.substr(from, job.find('\n', from) - from);
  }

  // lava-run's log (its standard error) of the job written.
  std::string run_job(const std::string &arch) {
    const std::string device =
        setting("EXEC_TID_CHECK_LAVA_DIR") + "/qemu-" + arch + ".yaml";
    if (access(device.c_str(), R_OK) != 0) {
      ADD_FAILURE() << "no qemu device for arch " << arch << ": add " << device;
      return "";
    }
    std::filesystem::create_directory(scratch / "output");
    Invocation request;
    request.argv = std::vector<std::string>{
        lava_run,
        "--job-id",
        job_id,
        "--output-dir",
        (scratch / "output").string(),
        "--device",
        device,
        "--dispatcher",
        setting("EXEC_TID_CHECK_LAVA_DIR") + "/dispatcher.yaml",
        (scratch / "job" / "job.yaml").string()};
    request.path = lava_run;
    const Result result = run(request);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    std::cout << "lava-run: " << result.seconds << " s\n";
    // Its qemu, which names the job's downloads, ends with lava-run.
    for (const auto &[pid, command] :
         processes_naming(lava_scratch + job_id + "/")) {
      ADD_FAILURE() << "lava-run left pid " << pid << " running: " << command;
      kill(pid, SIGKILL);
    }
    return result.err;
  }

  // The job of the first x86_64 image named, with the stand-in (a host
  // program, which an x86_64 kernel runs) in place of the builds; false
  // where no image is one.
  bool write_x86_64_job(const std::string &stand_in_name) {
    const std::string stand_in =
        setting("EXEC_TID_CHECK_STAND_INS") + "/" + stand_in_name;
    std::istringstream images(setting("EXEC_TID_CHECK_KERNEL_IMAGES"));
    for (std::string candidate; std::getline(images, candidate, ':');) {
      if (access(candidate.c_str(), R_OK) == 0 &&
          write_job(candidate, {"EXEC_TID_CHECK_KERNEL_STAND_INS=" +
                                stand_in}) == "x86_64") {
        return true;
      }
    }
    return false;
  }

  // lava-run keeps its downloads under the job's id: one of this process.
  const std::string job_id = std::to_string(getpid());
};

TEST_F(LavaRun, EveryTapLineBecomesALavaCaseWithItsResult) {
  const std::string image = setting("EXEC_TID_CHECK_KERNEL_IMAGE");
  if (access(image.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no kernel image at " << image;
  }
  const std::string arch = write_job(image);
  if (!on_path("qemu-system-" + arch)) {
    GTEST_SKIP() << "qemu-system-" << arch << " is not installed";
  }
  const std::string log = run_job(arch);
  const std::vector<LavaCase> asked = cases_of_the_report(log);
  ASSERT_GE(asked.size(), 2u) << log;
  EXPECT_EQ(asked.back(), (LavaCase{"exec_tid_check_run", "pass"})) << log;
  EXPECT_EQ(recorded_cases(log, "exec-tid-check"), asked) << log;
  const std::vector<LavaCase> lava = recorded_cases(log, "lava");
  ASSERT_FALSE(lava.empty()) << log;
  EXPECT_EQ(lava.back(), (LavaCase{"job", "pass"})) << log;
}

// A build whose check fails makes its case and the status fail, though
// lava-run, and the job as LAVA sees it, end well.
TEST_F(LavaRun, AFailingCheckFailsItsCaseAndTheStatus) {
  if (!write_x86_64_job("stand-in-fail-line")) {
    GTEST_SKIP() << "no x86_64 kernel among "
                 << setting("EXEC_TID_CHECK_KERNEL_IMAGES");
  }
  const std::string log = run_job("x86_64");
  const std::vector<LavaCase> failing{
      {"exec_tid_check_stand_in_fail_line", "fail"},
      {"exec_tid_check_run", "fail"}};
  EXPECT_EQ(cases_of_the_report(log), failing) << log;
  EXPECT_EQ(recorded_cases(log, "exec-tid-check"), failing) << log;
  const std::vector<LavaCase> lava = recorded_cases(log, "lava");
  ASSERT_FALSE(lava.empty()) << log;
  EXPECT_EQ(lava.back(), (LavaCase{"job", "pass"})) << log;
}

// A kernel that panics once the report has begun (the build asks it to
// crash) is a failed case, kernel_panic, and the monitor ends there: the
// job ends well, not as an error of the lab.
TEST_F(LavaRun, APanicInTheReportIsAFailedCase) {
  if (!write_x86_64_job("stand-in-kernel-crash")) {
    GTEST_SKIP() << "no x86_64 kernel among "
                 << setting("EXEC_TID_CHECK_KERNEL_IMAGES");
  }
  const std::string log = run_job("x86_64");
  EXPECT_EQ(recorded_cases(log, "exec-tid-check"),
            (std::vector<LavaCase>{{"kernel_panic", "fail"}}))
      << log;
  const std::vector<LavaCase> lava = recorded_cases(log, "lava");
  ASSERT_FALSE(lava.empty()) << log;
  EXPECT_EQ(lava.back(), (LavaCase{"job", "pass"})) << log;
}

} // namespace
} // namespace exec_tid_check_test
