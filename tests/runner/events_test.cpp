// The events context: tracepoint formats and ring buffer records read from
// bytes, the judge of a run's events from fixtures, and the context as the
// runner uses it on this machine's kernel.
#include "case_name.h"
#include "context.h"
#include "events/event_checks.h"
#include "events/events_context.h"
#include "events/perf_records.h"
#include "events/proc_connector.h"
#include "events/runs_cgroup.h"
#include "events/tracepoint_format.h"
#include "program.h"
#include "runner_run.h"
#include "runs.h"
#include "scratch_directory.h"
#include "settings.h"
#include "tally.h"
#include "tool_paths.h"

#include "spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/perf_event.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace exec_tid_check_test {
namespace {

using runner::event_kind;
using runner::kernel_event;

// As Linux 7.3 gives them.
constexpr char exec_format[] =
    "name: sched_process_exec\nID: 368\nformat:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\t"
    "signed:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
    "\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
    "\tfield:pid_t old_pid;\toffset:16;\tsize:4;\tsigned:1;\n\n"
    "print fmt: \"filename=%s pid=%d old_pid=%d\", __get_str(filename), "
    "REC->pid, REC->old_pid\n";
constexpr char exit_format[] =
    "name: sched_process_exit\nID: 364\nformat:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
    "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:bool group_dead;\toffset:32;\tsize:1;\tsigned:0;\n\n"
    "print fmt: \"comm=%s pid=%d\"\n";

runner::tracepoint_format parsed(const std::string &bytes) {
  std::string problem;
  std::optional<runner::tracepoint_format> format =
      runner::parse_format(bytes, problem);
  EXPECT_TRUE(format.has_value()) << problem;
  return format.value_or(runner::tracepoint_format{});
}

std::string described_fields(const runner::tracepoint_format &format) {
  std::ostringstream text;
  text << format.name << " " << format.id;
  for (const runner::tracepoint_field &field : format.fields) {
    text << " " << field.name << "@" << field.offset << "+" << field.size
         << (field.dynamic ? "d" : "") << (field.inline_text ? "t" : "")
         << (field.is_signed ? "s" : "");
  }
  return text.str();
}

TEST(TracepointFormat, EachFieldHasTheOffsetAndSizeTheFileGives) {
  EXPECT_EQ(described_fields(parsed(exec_format)),
            "sched_process_exec 368 common_type@0+2 common_flags@2+1 "
            "common_preempt_count@3+1 common_pid@4+4s filename@8+4d "
            "pid@12+4s old_pid@16+4s");
  EXPECT_EQ(described_fields(parsed(exit_format)),
            "sched_process_exit 364 common_type@0+2 common_pid@4+4s "
            "comm@8+16t pid@24+4s prio@28+4s group_dead@32+1");
}

struct BadFormatCase {
  std::string name;
  std::string bytes;
  std::string problem;
};
std::ostream &operator<<(std::ostream &stream, const BadFormatCase &item) {
  return stream << item.name;
}
class BadFormat : public testing::TestWithParam<BadFormatCase> {};

TEST_P(BadFormat, IsRefusedWithItsReason) {
  std::string problem;
  EXPECT_FALSE(runner::parse_format(GetParam().bytes, problem).has_value());
  EXPECT_EQ(problem, GetParam().problem);
}

const BadFormatCase bad_formats[] = {
    {"NoId", "name: sched_process_exec\nformat:\n", "no name and ID"},
    {"IdNotANumber", "name: x\nID: 3a\n", "an ID that is no number"},
    {"FieldWithoutSize", "name: x\nID: 1\n\tfield:int pid;\toffset:4;\n",
     "a field line that is not one: field:int pid;\toffset:4;"},
    {"FieldWithoutName", "name: x\nID: 1\n\tfield:;\toffset:4;\tsize:4;\n",
     "a field line that is not one: field:;\toffset:4;\tsize:4;"},
    {"OffsetNotANumber",
     "name: x\nID: 1\n\tfield:int pid;\toffset:-4;\tsize:4;\n",
     "a field line that is not one: field:int pid;\toffset:-4;\tsize:4;"},
    {"LongerThanAnyFormat", std::string(65537, '\n'),
     "a format longer than 65536 bytes"},
};
INSTANTIATE_TEST_SUITE_P(TracepointFormat, BadFormat,
                         testing::ValuesIn(bad_formats), CaseName());

// The exec and exit formats, one field's line taken out of the one named.
std::vector<runner::known_format> formats_without(event_kind from,
                                                  std::string_view line) {
  std::string exec = exec_format;
  std::string exit = exit_format;
  std::string &text = from == event_kind::exec ? exec : exit;
  if (!line.empty()) {
    text.erase(text.find(line), line.size());
  }
  return {{event_kind::exec, parsed(exec)}, {event_kind::exit, parsed(exit)}};
}

// A kernel whose sched_process_exec lacks old_pid cannot be judged: the
// field is named, never read at a guessed offset.
TEST(TracepointFormat, AFieldTheJudgeNeedsIsNamedWhenMissing) {
  EXPECT_EQ(runner::missing_field(formats_without(
                event_kind::exec,
                "\tfield:pid_t old_pid;\toffset:16;\tsize:4;\tsigned:1;\n")),
            "sched_process_exec has no field old_pid");
  const std::vector<runner::known_format> whole =
      formats_without(event_kind::exec, "");
  EXPECT_EQ(runner::missing_field(whole), "");
  // Outside the first PID namespace the judge needs the field that names
  // the task each tracepoint fired in too.
  EXPECT_EQ(runner::missing_own_field(whole), "");
  EXPECT_EQ(runner::missing_own_field(formats_without(
                event_kind::exit,
                "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n")),
            "sched_process_exit has no field pid");
}

template <class T> void put(std::vector<std::byte> &bytes, T value) {
  const auto *from = reinterpret_cast<const std::byte *>(&value);
  bytes.insert(bytes.end(), from, from + sizeof value);
}

// One PERF_RECORD_SAMPLE of TID, TIME, CPU and RAW.
std::vector<std::byte> sample_record(std::uint32_t tgid, std::uint32_t tid,
                                     std::uint64_t time, std::uint32_t cpu,
                                     const std::vector<std::byte> &raw) {
  std::vector<std::byte> body;
  put(body, tgid);
  put(body, tid);
  put(body, time);
  put(body, cpu);
  put(body, std::uint32_t{0});
  put(body, static_cast<std::uint32_t>(raw.size()));
  body.insert(body.end(), raw.begin(), raw.end());
  std::vector<std::byte> record;
  put(record, std::uint32_t{PERF_RECORD_SAMPLE});
  put(record, std::uint16_t{0});
  put(record, static_cast<std::uint16_t>(8 + body.size()));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// The raw data of a sched_process_exec as the format above lays it out.
std::vector<std::byte> exec_raw(std::int32_t pid, std::int32_t old_pid,
                                const std::string &filename) {
  std::vector<std::byte> raw;
  put(raw, std::uint16_t{368});
  put(raw, std::uint16_t{0});
  put(raw, pid);
  const auto length = static_cast<std::uint32_t>(filename.size() + 1);
  put(raw, std::uint32_t{20} | length << 16U);
  put(raw, pid);
  put(raw, old_pid);
  for (const char character : filename) {
    raw.push_back(static_cast<std::byte>(character));
  }
  raw.push_back(std::byte{0});
  return raw;
}

std::vector<runner::known_format> exec_and_exit() {
  return {{event_kind::exec, parsed(exec_format)},
          {event_kind::exit, parsed(exit_format)}};
}

TEST(RingRecords, SamplesAreDecodedWithTheFormatsOffsets) {
  std::vector<std::byte> bytes = sample_record(
      100, 101, 5000, 3, exec_raw(100, 101, "/usr/bin/exec-tid-check"));
  std::vector<std::byte> lost;
  put(lost, std::uint32_t{PERF_RECORD_LOST});
  put(lost, std::uint16_t{0});
  put(lost, std::uint16_t{24});
  put(lost, std::uint64_t{7});
  put(lost, std::uint64_t{12});
  bytes.insert(bytes.end(), lost.begin(), lost.end());
  runner::ring_records records;
  EXPECT_EQ(runner::decode_records(bytes, exec_and_exit(), records), "");
  ASSERT_EQ(records.events.size(), 1U);
  const kernel_event &event = records.events[0];
  EXPECT_EQ(runner::describe_event(event),
            "sched_process_exec thread=101 pid=100 old_pid=101");
  EXPECT_EQ(event.filename, "/usr/bin/exec-tid-check");
  EXPECT_EQ(event.time_ns, 5000U);
  EXPECT_EQ(event.cpu, 3U);
  EXPECT_EQ(event.group, 100);
  EXPECT_EQ(records.lost, 12U);
}

TEST(RingRecords, CutOrOversizedRecordsAreRefused) {
  const std::vector<std::byte> whole =
      sample_record(100, 101, 5000, 3, exec_raw(100, 101, "/bin/x"));
  runner::ring_records records;
  const std::vector<std::byte> cut(whole.begin(), whole.end() - 1);
  EXPECT_EQ(runner::decode_records(cut, exec_and_exit(), records),
            "a record of " + std::to_string(whole.size()) + " bytes where " +
                std::to_string(cut.size()) + " are left");
  const std::vector<std::byte> header_only(whole.begin(), whole.begin() + 5);
  EXPECT_EQ(runner::decode_records(header_only, exec_and_exit(), records),
            "a record cut within its header");
  // A raw size past the record's end.
  std::vector<std::byte> lying = whole;
  const std::uint32_t huge = 4096;
  std::memcpy(lying.data() + 8 + 24, &huge, 4);
  EXPECT_EQ(runner::decode_records(lying, exec_and_exit(), records),
            "a sample whose raw data runs past its record");
  EXPECT_TRUE(records.events.empty());
}

// The kernel's account of one good run: PID 100, the exec worker 101, the
// sleep worker 102.
kernel_event made(event_kind kind, pid_t thread, std::optional<pid_t> pid,
                  std::optional<pid_t> other = std::nullopt,
                  std::optional<bool> dead = std::nullopt) {
  kernel_event event;
  event.kind = kind;
  event.thread = thread;
  event.pid = pid;
  if (kind == event_kind::exec) {
    event.old_pid = other;
  } else if (kind == event_kind::fork) {
    event.child_pid = other;
  }
  event.group_dead = dead;
  return event;
}

std::vector<kernel_event> good_run() {
  return {made(event_kind::prepare_exec, 100, 100),
          made(event_kind::exec, 100, 100, 100),
          made(event_kind::fork, 100, std::nullopt, 101),
          made(event_kind::fork, 100, std::nullopt, 102),
          made(event_kind::prepare_exec, 101, 101),
          made(event_kind::exit, 100, 100, std::nullopt, false),
          made(event_kind::exit, 102, 102, std::nullopt, false),
          made(event_kind::exec, 100, 100, 101),
          made(event_kind::exit, 100, 100, std::nullopt, true)};
}

struct EventsCase {
  std::string name;
  std::vector<kernel_event> (*events)();
  std::string why;
};
std::ostream &operator<<(std::ostream &stream, const EventsCase &item) {
  return stream << item.name;
}
class EventsJudging : public testing::TestWithParam<EventsCase> {};

TEST_P(EventsJudging, NamesWhatDiffersFromTheKernelsPromise) {
  EXPECT_EQ(runner::check_events(GetParam().events(), 100, true),
            GetParam().why);
}

std::vector<kernel_event> without(std::size_t index) {
  std::vector<kernel_event> events = good_run();
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(index));
  return events;
}

const EventsCase events_cases[] = {
    {"GoodRunIsOk", good_run, ""},
    {"NoOwnStart", [] { return without(1); },
     "no sched_process_exec of the run's own start"},
    {"NoExecAfterTheStart", [] { return without(7); },
     "0 sched_process_exec events after the run's own start, not 1"},
    {"ExecFromTheMainThread",
     [] {
       std::vector<kernel_event> events = good_run();
       events[7].old_pid = 100;
       return events;
     },
     "the exec came from the main thread: its old_pid is the PID"},
    {"ExecFromAThreadNeverSeenCreated", [] { return without(2); },
     "the exec's old_pid 101 names no thread the events saw created"},
    {"NoExitOfTheOldLeader", [] { return without(5); },
     "no sched_process_exit of the old leader 100 before the exec"},
    {"NoExitOfTheSleepWorker", [] { return without(6); },
     "no sched_process_exit of thread 102 before the exec"},
    // A sanitizer's runtime starts a thread in the new image, which ends
    // with the process: nothing the exec had to end.
    {"ThreadTheNewImageMakesIsNoneOfTheExecs",
     [] {
       std::vector<kernel_event> events = good_run();
       events.insert(events.begin() + 8,
                     made(event_kind::fork, 100, std::nullopt, 103));
       return events;
     },
     ""},
    {"ExitOfTheExecingThreadsOldTid",
     [] {
       std::vector<kernel_event> events = good_run();
       events.insert(events.begin() + 6,
                     made(event_kind::exit, 101, 101, std::nullopt, false));
       return events;
     },
     "a sched_process_exit of the execing thread's old TID 101"},
    {"GroupDeadBeforeTheExec",
     [] {
       std::vector<kernel_event> events = good_run();
       events[5].group_dead = true;
       return events;
     },
     "group_dead is true for the exit of 100 before the exec"},
    {"LastExitNotGroupDead",
     [] {
       std::vector<kernel_event> events = good_run();
       events[8].group_dead = false;
       return events;
     },
     "the last sched_process_exit is not the PID's with group_dead true"},
    {"NoPrepareExecFromTheOldTid", [] { return without(4); },
     "no sched_prepare_exec from the old TID 101 before the exec"},
    {"PrepareExecFromAnotherThread",
     [] {
       std::vector<kernel_event> events = good_run();
       events[4].thread = 102;
       return events;
     },
     "no sched_prepare_exec from the old TID 101 before the exec"},
};
INSTANTIATE_TEST_SUITE_P(Events, EventsJudging, testing::ValuesIn(events_cases),
                         CaseName());

// The same run seen from a PID namespace of its own: each sample's thread
// as that namespace numbers it (the leader 10, the exec worker 11, the
// sleep worker 12), the fields as the first namespace does (100, 101, 102).
std::vector<kernel_event> good_run_in_a_pid_namespace() {
  std::vector<kernel_event> events = good_run();
  for (kernel_event &event : events) {
    event.thread -= 90;
    if (event.kind == event_kind::fork) {
      event.parent_pid = 100;
    }
  }
  return events;
}

TEST(EventsInAPidNamespace, AreJudgedAsTheFirstNamespaceNumbersThem) {
  std::vector<kernel_event> events = good_run_in_a_pid_namespace();
  EXPECT_EQ(runner::check_events(events, 10, true),
            "no sched_process_exec of the run's own start");
  std::vector<kernel_event> other_run = events;
  EXPECT_EQ(runner::in_first_numbering(other_run, 11), std::nullopt);
  EXPECT_EQ(runner::in_first_numbering(events, 10), std::optional<pid_t>(100));
  EXPECT_EQ(runner::check_events(events, 100, true), "");
  EXPECT_EQ(runner::describe_event(events[4]),
            "sched_prepare_exec thread=101 pid=101");
  // sched_prepare_exec from the sleep worker: its thread is the field's.
  std::vector<kernel_event> wrong = good_run_in_a_pid_namespace();
  wrong[4].pid = 102;
  ASSERT_EQ(runner::in_first_numbering(wrong, 10), std::optional<pid_t>(100));
  EXPECT_EQ(runner::check_events(wrong, 100, true),
            "no sched_prepare_exec from the old TID 101 before the exec");
  // An exec from the main thread, in either numbering.
  std::vector<kernel_event> from_main = good_run_in_a_pid_namespace();
  from_main[7].old_pid = 100;
  ASSERT_EQ(runner::in_first_numbering(from_main, 10),
            std::optional<pid_t>(100));
  EXPECT_EQ(runner::check_events(from_main, 100, true),
            "the exec came from the main thread: its old_pid is the PID");
}

// Kernels before sched_prepare_exec (6.10) and group_dead (6.16) are
// judged without them.
TEST(Events, OlderKernelsAreJudgedWithoutTheFieldsTheyLack) {
  std::vector<kernel_event> events = without(4);
  events.erase(events.begin());
  for (kernel_event &event : events) {
    event.group_dead.reset();
  }
  EXPECT_EQ(runner::check_events(events, 100, false), "");
}

// A connector datagram: a netlink header, a connector header, a
// proc_event of kind what with these numbers after its header.
std::vector<std::byte> connector_message(std::uint32_t what,
                                         std::vector<std::int32_t> numbers) {
  std::vector<std::byte> event;
  put(event, what);
  put(event, std::uint32_t{4});   // cpu
  put(event, std::uint64_t{900}); // timestamp_ns
  for (const std::int32_t number : numbers) {
    put(event, number);
  }
  std::vector<std::byte> message;
  put(message, static_cast<std::uint32_t>(16 + 20 + event.size()));
  put(message, std::uint16_t{3}); // NLMSG_DONE
  put(message, std::uint16_t{0});
  put(message, std::uint32_t{0});
  put(message, std::uint32_t{0});
  put(message, std::uint32_t{1}); // CN_IDX_PROC
  put(message, std::uint32_t{1}); // CN_VAL_PROC
  put(message, std::uint32_t{0});
  put(message, std::uint32_t{0});
  put(message, static_cast<std::uint16_t>(event.size()));
  put(message, std::uint16_t{0});
  message.insert(message.end(), event.begin(), event.end());
  return message;
}

TEST(ProcConnector, MessagesAreSortedByTheThreadGroupTheyConcern) {
  std::vector<std::byte> bytes =
      connector_message(0x00000001, {7, 7, 101, 100}); // a thread of 100
  for (const auto &more : {connector_message(0x00000002, {100, 100}),
                           connector_message(0x80000000, {102, 100, 9, 0})}) {
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  std::vector<runner::connector_event> events;
  EXPECT_EQ(runner::decode_connector(bytes, events), "");
  ASSERT_EQ(events.size(), 3U);
  std::string described;
  for (const runner::connector_event &event : events) {
    described += runner::describe_connector(event) +
                 " group=" + std::to_string(event.group) + "\n";
  }
  EXPECT_EQ(described,
            "PROC_EVENT_FORK child_pid=101 child_tgid=100 group=100\n"
            "PROC_EVENT_EXEC pid=100 tgid=100 group=100\n"
            "PROC_EVENT_EXIT pid=102 tgid=100 exit_code=9 "
            "group=100\n");
  EXPECT_EQ(events[0].parent_tgid, 7);
  EXPECT_EQ(events[1].time_ns, 900U);
  const std::vector<std::byte> cut(bytes.begin(), bytes.end() - 3);
  events.clear();
  EXPECT_EQ(runner::decode_connector(cut, events),
            "a netlink message of 68 bytes where 65 are left");
}

TEST(ProcConnector, OneExecOfThePidAfterItsStartAndEveryThreadsFork) {
  std::vector<std::byte> bytes;
  for (const auto &message : {connector_message(0x00000002, {100, 100}),
                              connector_message(0x00000001, {7, 7, 101, 100}),
                              connector_message(0x00000002, {100, 100})}) {
    bytes.insert(bytes.end(), message.begin(), message.end());
  }
  std::vector<runner::connector_event> events;
  ASSERT_EQ(runner::decode_connector(bytes, events), "");
  const std::vector<pid_t> forks{101};
  EXPECT_EQ(runner::check_connector(events, 100, forks), "");
  const std::vector<pid_t> unseen{101, 102};
  EXPECT_EQ(runner::check_connector(events, 100, unseen),
            "the proc connector gave no PROC_EVENT_FORK of thread 102");
  events[2].pid = 101;
  EXPECT_EQ(runner::check_connector(events, 100, forks),
            "the proc connector's PROC_EVENT_EXEC names process_pid 101 and "
            "process_tgid 100, not the PID twice");
  events.pop_back();
  EXPECT_EQ(runner::check_connector(events, 100, forks),
            "the proc connector gave 1 PROC_EVENT_EXEC messages, not 2 (the "
            "run's own start and its exec)");
}

// /proc/PID/cgroup: the v2 line's path, and nothing for a path that
// could lead out of the hierarchy or names a cgroup gone.
struct CgroupListingCase {
  std::string name;
  std::string listing;
  std::optional<std::string> path;
};
std::ostream &operator<<(std::ostream &stream, const CgroupListingCase &item) {
  return stream << item.name;
}
class CgroupListing : public testing::TestWithParam<CgroupListingCase> {};

TEST_P(CgroupListing, GivesTheUnifiedPathOrNone) {
  EXPECT_EQ(runner::unified_cgroup(GetParam().listing), GetParam().path);
}

const CgroupListingCase cgroup_listing_cases[] = {
    {"UnifiedAlone", "0::/user.slice/session-2.scope\n",
     "/user.slice/session-2.scope"},
    {"TheRoot", "0::/\n", "/"},
    {"BesideTheV1Hierarchies",
     "9:name=systemd:/\n4:memory:/api/ffda\n1:cpu:/\n0::/runs\n", "/runs"},
    {"NoNewlineAtTheEnd", "1:cpu:/\n0::/a/b", "/a/b"},
    {"OnlyV1", "4:memory:/\n1:cpu:/\n", std::nullopt},
    {"Empty", "", std::nullopt},
    {"RelativePath", "0::runs\n", std::nullopt},
    {"ParentComponent", "0::/a/../../etc\n", std::nullopt},
    {"ParentAtTheEnd", "0::/a/..\n", std::nullopt},
    {"Deleted", "0::/gone (deleted)\n", std::nullopt},
    {"NulWithin", std::string("0::/a\0b\n", 7), std::nullopt},
    {"TooLong", "0::/" + std::string(runner::longest_cgroup_listing, 'a'),
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Events, CgroupListing,
                         testing::ValuesIn(cgroup_listing_cases), CaseName());

// The whole runner on this machine's kernel.
struct MachineCase {
  std::string name;
  std::string build; // "": the dynamic build; "static"
  // The cgroup v2 hierarchy read-only to the runner, so that it can make
  // no cgroup of its own and inherits the events instead.
  bool without_cgroup = false;
  // The runner in a PID namespace of its own, with a /proc of it.
  bool in_pid_namespace = false;
};
std::ostream &operator<<(std::ostream &stream, const MachineCase &item) {
  return stream << item.name;
}
class EventsContext : public testing::TestWithParam<MachineCase> {};

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The runner in a mount namespace of its own where every cgroup v2
// hierarchy is mounted again read-only; in a PID namespace of its own too,
// as `unshare --pid --fork --mount-proc` makes one, where asked.
Result run_with_read_only_cgroups(const std::vector<std::string> &arguments,
                                  bool in_pid_namespace = false) {
  std::string script = "set -e; mount --make-rprivate /;";
  for (const std::string &place : cgroup2_places()) {
    script += " mount --bind " + place + " " + place +
              "; mount -o remount,bind,ro " + place + ";";
  }
  script += " exec \"$@\"";
  std::vector<std::string> words{"--mount", "--", "/bin/sh", "-c",
                                 script,    "sh", runner()};
  if (in_pid_namespace) {
    words.insert(words.begin(), {"--pid", "--fork", "--mount-proc"});
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  Invocation request;
  request.argv = std::vector<std::string>{"/usr/bin/unshare"};
  request.argv->insert(request.argv->end(), words.begin(), words.end());
  request.path = "/usr/bin/unshare";
  return run(request);
}

// The runner as `unshare --pid --fork --mount-proc` runs it.
Result run_in_a_pid_namespace(const std::vector<std::string> &arguments) {
  Invocation request;
  request.argv = std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork",
                                          "--mount-proc", runner()};
  request.argv->insert(request.argv->end(), arguments.begin(), arguments.end());
  request.path = "/usr/bin/unshare";
  return run(request);
}

TEST_P(EventsContext, EveryRunIsOkAndLoggedAsWholeJsonLines) {
  const std::string path =
      GetParam().build.empty() ? program_path() : static_build();
  if (access(path.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no such build here: " << path;
  }
  const std::string log =
      testing::TempDir() + "events-" + GetParam().name + ".jsonl";
  const std::vector<std::string> arguments{"--runs",   "20",        "--jobs",
                                           "4",        "--context", "events",
                                           "--events", log,         path};
  Result result;
  if (GetParam().without_cgroup) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "a read-only cgroup hierarchy needs root and unshare";
    }
    result = run_with_read_only_cgroups(arguments, GetParam().in_pid_namespace);
  } else if (GetParam().in_pid_namespace) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "a PID namespace of the runner's own needs root and "
                      "unshare";
    }
    result = run_in_a_pid_namespace(arguments);
  } else {
    result = run_runner(arguments);
  }
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  // In a PID namespace of its own the runner is its PID 1; where it may
  // make no cgroup, the name is another test's runner's.
  if (!GetParam().in_pid_namespace) {
    EXPECT_EQ(events_cgroup_left(result.pid), "");
  } else if (!GetParam().without_cgroup) {
    EXPECT_EQ(events_cgroup_left(1), "");
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..1\nok 1 " + path +
          " (events) 20 runs: 20 ok\n# 1 program in 1 context (1 "
          "point), 0 skipped, 20 runs: 20 ok, 0 fail, 0 error, 0 signal, 0 "
          "hung, 0 unexpected; {seconds} s\n");
  // Each run's exec from its thread, once, in the log: 20 lines naming an
  // old_pid that is not the run's PID. The fields are the first PID
  // namespace's numbers, tid and run_pid the runner's: the exec of the
  // run's own start has its old_pid and pid alike, and its tid is the
  // run's PID.
  std::istringstream lines(read_file(log));
  std::string line;
  int thread_execs = 0;
  std::map<std::int64_t, std::int64_t> first_pid_of_run; // by run_pid
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.front(), '{') << line;
    ASSERT_EQ(line.back(), '}') << line;
    const nlohmann::json event = nlohmann::json::parse(line);
    ASSERT_TRUE(event.contains("run_pid")) << line;
    if (event["event"] != "sched_process_exec") {
      continue;
    }
    const auto run_pid = event["run_pid"].get<std::int64_t>();
    const auto pid = event["pid"].get<std::int64_t>();
    EXPECT_EQ(event["tid"], event["run_pid"]) << line;
    if (!GetParam().in_pid_namespace) {
      EXPECT_EQ(pid, run_pid) << line;
    }
    if (event["old_pid"] == event["pid"]) {
      first_pid_of_run[run_pid] = pid;
    } else {
      EXPECT_EQ(first_pid_of_run[run_pid], pid) << line;
      ++thread_execs;
    }
  }
  EXPECT_EQ(thread_execs, 20) << read_file(log);
  std::remove(log.c_str());
}

// The log can be matched run by run: every line names its scenario; each
// run's lines, both sources in one time order, end with its own record,
// whose window holds them and whose exec_tid is the thread its exec came
// from; a build that cannot run here (its pair skipped) writes nothing.
TEST(EventLog, EachRunIsItsEventsInTimeOrderThenItsRecord) {
  const TemporaryDirectory made("events-runs-");
  ASSERT_FALSE(made.path().empty()) << made.refusal();
  const std::filesystem::path &scratch = made.path();
  const std::string foreign = (scratch / "exec-tid-check-ia64").string();
  std::ofstream(foreign, std::ios::binary) << foreign_elf_header();
  ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);
  const std::string log = (scratch / "events.jsonl").string();
  const Result result = run_runner(
      {"--runs", "3", "--jobs", "2", "--context", "events", "--scenario",
       "main-waits,leader-exited", "--events", log, program_path(), foreign});
  if (result.out.find(program_path() +
                      " (events, scenario main-waits) # SKIP") !=
      std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::istringstream lines(read_file(log));
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  const std::set<std::string> record_keys{
      "build", "class",   "context",  "end_ns", "event",    "exec_tid",
      "run",   "run_pid", "scenario", "source", "start_ns", "threads"};
  std::map<std::string, int> records; // by scenario
  std::size_t first = 0;              // of the run's lines
  for (std::size_t at = 0; at < events.size(); ++at) {
    const nlohmann::json &event = events[at];
    EXPECT_EQ(event["build"], program_path()) << event.dump();
    EXPECT_TRUE(event["scenario"] == "main-waits" ||
                event["scenario"] == "leader-exited")
        << event.dump();
    EXPECT_EQ(event["run_pid"], events[first]["run_pid"]) << event.dump();
    EXPECT_EQ(event["scenario"], events[first]["scenario"]) << event.dump();
    if (event["event"] != "run") {
      if (at > first) {
        EXPECT_LE(events[at - 1]["time_ns"].get<std::uint64_t>(),
                  event["time_ns"].get<std::uint64_t>())
            << event.dump();
      }
      continue;
    }
    std::set<std::string> keys;
    for (const auto &item : event.items()) {
      keys.insert(item.key());
    }
    EXPECT_EQ(keys, record_keys) << event.dump();
    EXPECT_EQ(event["source"], "runner");
    EXPECT_EQ(event["class"], "ok");
    EXPECT_GE(event["threads"].get<int>(), 2) << event.dump();
    std::optional<std::int64_t> exec_from;
    for (std::size_t line = first; line < at; ++line) {
      const nlohmann::json &own = events[line];
      EXPECT_GE(own["time_ns"].get<std::uint64_t>(),
                event["start_ns"].get<std::uint64_t>())
          << own.dump();
      EXPECT_LE(own["time_ns"].get<std::uint64_t>(),
                event["end_ns"].get<std::uint64_t>())
          << own.dump();
      if (own["event"] == "sched_process_exec" &&
          own["old_pid"] != own["pid"]) {
        exec_from = own["old_pid"].get<std::int64_t>();
      }
    }
    ASSERT_TRUE(exec_from.has_value()) << event.dump();
    EXPECT_EQ(event["exec_tid"].get<std::int64_t>(), *exec_from);
    EXPECT_NE(event["exec_tid"], event["run_pid"]);
    ++records[event["scenario"].get<std::string>()];
    first = at + 1;
  }
  EXPECT_EQ(first, events.size()) << "lines after the last run's record";
  EXPECT_EQ(records, (std::map<std::string, int>{{"leader-exited", 3},
                                                 {"main-waits", 3}}));
}

const MachineCase machine_cases[] = {
    {"DynamicBuild", ""},
    {"StaticBuild", "static"},
    {"DynamicBuildWithoutACgroupOfItsOwn", "", true},
    {"DynamicBuildInAPidNamespace", "", false, true},
    {"StaticBuildInAPidNamespaceWithoutACgroupOfItsOwn", "static", true, true}};
INSTANTIATE_TEST_SUITE_P(Runner, EventsContext,
                         testing::ValuesIn(machine_cases), CaseName());

// Whether this kernel has sched_prepare_exec: Linux 6.10 and later.
bool kernel_at_least(int major, int minor) {
  utsname names{};
  if (uname(&names) != 0) {
    return false;
  }
  int found_major = 0;
  int found_minor = 0;
  if (std::sscanf(names.release, "%d.%d", &found_major, &found_minor) != 2) {
    return false;
  }
  return found_major > major || (found_major == major && found_minor >= minor);
}

// The verdict alone is OK; the kernel's own exec event names the PID as
// the thread that called execve.
TEST(Runner, ExecFromTheMainThreadIsUnexpectedInTheEventsContext) {
  const std::string path = stand_in("main-thread-exec");
  const Result result =
      run_runner({"--runs", "2", "--jobs", "2", "--context", "events", path});
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  const std::string prepare = kernel_at_least(6, 10)
                                  ? "      - \"sched_prepare_exec thread={pid} "
                                    "pid={pid}\"\n"
                                  : "";
  const std::string dead = kernel_at_least(6, 16) ? " group_dead=true" : "";
  // Root may listen to the proc connector: the runner's fork of the run,
  // both execs, one exit.
  const std::string connector =
      geteuid() == 0 ? "    proc_connector:\n"
                       "      - \"PROC_EVENT_FORK child_pid={pid} "
                       "child_tgid={pid}\"\n"
                       "      - \"PROC_EVENT_EXEC pid={pid} tgid={pid}\"\n"
                       "      - \"PROC_EVENT_EXEC pid={pid} tgid={pid}\"\n"
                       "      - \"PROC_EVENT_EXIT pid={pid} tgid={pid} "
                       "exit_code=0\"\n"
                     : "";
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  EXPECT_EQ(with_pid_placeholders(result.out),
            "TAP version 13\n1..1\nnot ok 1 " + path +
                " (events) 2 runs: 2 unexpected\n"
                "  ---\n  first_unexpected:\n    pid: {pid}\n"
                "    ended: \"exit status 0\"\n"
                "    why: \"the exec came from the main thread: its old_pid "
                "is the PID\"\n"
                "    stdout: \"\"\n"
                "    stderr: \"OK: Child Parent PID {pid} == Exec PID "
                "{pid}\\n\"\n"
                "    events:\n" +
                prepare +
                "      - \"sched_process_exec thread={pid} pid={pid} "
                "old_pid={pid}\"\n" +
                prepare +
                "      - \"sched_process_exec thread={pid} pid={pid} "
                "old_pid={pid}\"\n"
                "      - \"sched_process_exit thread={pid} pid={pid}" +
                dead + "\"\n" + connector +
                "  ...\n# 1 program in 1 context (1 point), 0 skipped, 2 "
                "runs: 0 ok, 0 fail, 0 error, 0 signal, 0 hung, 2 "
                "unexpected; {seconds} s\n")
      << result.describe();
}

// A full disk under the log stops the runs: the runner's own fault.
TEST(Runner, EventLogOnAFullDiskBailsOutWithTheCause) {
  const Result result =
      run_runner({"--runs", "3", "--jobs", "1", "--context", "events",
                  "--events", "/dev/full", program_path()});
  if (result.out.find(" # SKIP ") != std::string::npos) {
    GTEST_SKIP() << result.out;
  }
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(
      without_varying_numbers(result.out),
      "TAP version 13\n1..1\nnot ok 1 " + program_path() +
          " (events) 1 runs: 1 ok # interrupted\n# interrupted: 1 program "
          "in 1 context (1 point), 0 skipped, 1 runs: 1 ok, 0 fail, 0 "
          "error, 0 signal, 0 hung, 0 unexpected; {seconds} s\n"
          "Bail out! the event log /dev/full: write: No space left on "
          "device\n")
      << result.describe();
}

// Records that a ring buffer lost are the runner's loss: the run is not
// judged from the part that is left, and a run that always loses some
// cannot start at all.
TEST(Events, ALostRecordIsTheRunnersLossNotAFailedRun) {
  std::optional<runner::run_loop> loop = runner::prepare_runs();
  ASSERT_TRUE(loop.has_value());
  runner::settings chosen;
  chosen.runs = 3;
  chosen.jobs = 1;
  chosen.contexts = {"events"};
  const std::unique_ptr<runner::context> way =
      runner::make_events_with_ring(chosen, 1);
  runner::program_tally tally;
  tally.path = stand_in("thread-storm");
  tally.context = "events";
  const bool sound = runner::run_program(*loop, chosen, *way, tally, false);
  if (!tally.skip_reason.empty()) {
    GTEST_SKIP() << tally.skip_reason;
  }
  EXPECT_FALSE(sound);
  EXPECT_EQ(tally.runs_done, 0);
  ASSERT_TRUE(loop->runner_fault.has_value());
  EXPECT_EQ(loop->runner_fault->describe(),
            "the kernel's ring buffers or the proc connector lost records: "
            "No buffer space available");
}

// A reader started beside the runner, its standard output in a file; it
// is stopped with SIGINT, as a user stops it, and killed if it lingers.
struct Reader {
  base::child_process process;
  std::string output;
};

std::optional<Reader> start_reader(std::vector<std::string> words,
                                   const std::string &output) {
  const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0) {
    return std::nullopt;
  }
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  base::spawn_request request;
  request.path = argv[0];
  request.argv = argv.data();
  request.search_path = true;
  request.output = file;
  request.error = file;
  base::result<base::started_child> started = base::spawn_started(request);
  close(file);
  if (!started) {
    return std::nullopt;
  }
  return Reader{std::move(started->process), output};
}

void stop_reader(Reader &reader) {
  (void)reader.process.signal(SIGINT);
  // Detaching its probes takes bpftrace seconds on a loaded machine: half
  // a minute is a wide bound.
  for (int wait = 0; wait < 300 && !reader.process.try_wait(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Over 200 runs, bpftrace on sched_process_exec names the same (pid,
// old_pid) pairs as the log, and forkstat, on the proc connector, the same
// exec PIDs: the log says what other readers of the kernel say.
TEST(EventLog, AgreesWithBpftraceAndForkstatRunBesideIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "bpftrace and the proc connector need root";
  }
  for (const char *reader : {"bpftrace", "forkstat"}) {
    if (!base::on_path(reader)) {
      GTEST_SKIP() << reader << " is not installed";
    }
  }
  // tracefs, for bpftrace as for the runner, in this test's own private
  // mount namespace.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  if (access("/sys/kernel/tracing/events/sched", F_OK) != 0) {
    ASSERT_EQ(mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr), 0)
        << strerror(errno);
  }
  // The readers see every process of the machine, and PIDs come round
  // again within seconds on a busy one (a suite at -j15, pid_max 32768):
  // the program runs from a copy of its own, named as no other program is,
  // and each reader's lines are the ones that name that copy (forkstat
  // names a process that has already ended by its comm alone).
  const TemporaryDirectory made("events-readers-");
  ASSERT_FALSE(made.path().empty()) << made.refusal();
  const std::filesystem::path &scratch = made.path();
  const std::string name =
      "exec-" + scratch.string().substr(scratch.string().size() - 6);
  const std::string program = (scratch / name).string();
  std::filesystem::copy_file(program_path(), program);
  // bpftrace compares at most 64 bytes of a string.
  ASSERT_LT(program.size(), 64U) << program;
  const std::string directory = scratch.string() + "/";
  // Unbuffered: its lines reach the file as it prints them, the first
  // ("Attaching") too, and none is lost with a buffer at its end.
  std::optional<Reader> bpftrace = start_reader(
      {"bpftrace", "-B", "none", "-e",
       "tracepoint:sched:sched_process_exec /str(args->filename) == \"" +
           program + "\"/ { printf(\"%d %d\\n\", args->pid, args->old_pid); }"},
      directory + "events-bpftrace.txt");
  std::optional<Reader> forkstat = start_reader(
      {"forkstat", "-e", "exec"}, directory + "events-forkstat.txt");
  ASSERT_TRUE(bpftrace && forkstat);
  // bpftrace says when its probe is attached; a minute is a wide bound.
  for (int wait = 0; wait < 600; ++wait) {
    if (read_file(bpftrace->output).find("Attaching") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string log = directory + "events-readers.jsonl";
  const Result result = run_runner({"--runs", "200", "--jobs", "4", "--context",
                                    "events", "--events", log, program});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop_reader(*bpftrace);
  stop_reader(*forkstat);
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  std::set<std::pair<long, long>> logged;
  std::map<long, int> logged_execs;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "sched_process_exec") {
      logged.insert({event["pid"].get<long>(), event["old_pid"].get<long>()});
    }
    if (event["event"] == "PROC_EVENT_EXEC") {
      ++logged_execs[event["pid"].get<long>()];
    }
  }
  EXPECT_EQ(logged.size(), 400U);
  std::set<std::pair<long, long>> traced;
  // "Attaching 1 probe...", then "PID OLD_PID" a line.
  std::istringstream pairs(read_file(bpftrace->output));
  for (std::string line; std::getline(pairs, line);) {
    std::istringstream words(line);
    long pid = 0;
    long old_pid = 0;
    if (words >> pid >> old_pid && logged_execs.count(pid) != 0) {
      traced.insert({pid, old_pid});
    }
  }
  // bpftrace's own perf buffer can overflow on a loaded machine ("Lost N
  // events"): what it printed must then be the log's, no more.
  const std::string bpftrace_text = read_file(bpftrace->output);
  if (bpftrace_text.find("Lost ") == std::string::npos) {
    EXPECT_EQ(traced, logged) << traced.size() << " pairs traced, "
                              << logged.size() << " logged; bpftrace printed:\n"
                              << bpftrace_text.substr(0, 2000);
  }
  for (const auto &pair : traced) {
    EXPECT_EQ(logged.count(pair), 1U) << pair.first << " " << pair.second;
  }
  // "TIME exec PID  PROCESS": each run's PID twice, as the log has it;
  // forkstat names the process as /proc does when it prints, "<unknown>"
  // once the process has ended.
  std::map<long, int> forkstat_execs;
  std::istringstream printed(read_file(forkstat->output));
  for (std::string line; std::getline(printed, line);) {
    std::istringstream words(line);
    std::string time;
    std::string event;
    long pid = 0;
    if (words >> time >> event >> pid && event == "exec" &&
        (line.find(name) != std::string::npos ||
         line.find(" <unknown>") != std::string::npos) &&
        logged_execs.count(pid) != 0) {
      ++forkstat_execs[pid];
    }
  }
  // forkstat reads every process's messages of the machine and can fall
  // behind them: what it printed must then be the log's, no more.
  const std::string forkstat_text = read_file(forkstat->output);
  if (forkstat_text.find("No buffer space available") == std::string::npos &&
      forkstat_text.find("nobufs") == std::string::npos) {
    std::string differing;
    for (const auto &[pid, count] : logged_execs) {
      const auto seen = forkstat_execs.find(pid);
      const int lines_seen = seen == forkstat_execs.end() ? 0 : seen->second;
      if (lines_seen != count) {
        differing += " " + std::to_string(pid) + ": " +
                     std::to_string(lines_seen) + " of " +
                     std::to_string(count);
      }
    }
    std::string lines_of_differing;
    std::istringstream all(forkstat_text);
    for (std::string line; std::getline(all, line);) {
      std::istringstream words(line);
      std::string time;
      std::string event;
      long pid = 0;
      if (words >> time >> event >> pid &&
          differing.find(" " + std::to_string(pid) + ":") !=
              std::string::npos) {
        lines_of_differing += line + "\n";
      }
    }
    EXPECT_EQ(differing, "") << lines_of_differing;
  }
  for (const auto &[pid, count] : forkstat_execs) {
    EXPECT_LE(count, logged_execs[pid]) << pid;
  }
}

} // namespace
} // namespace exec_tid_check_test
