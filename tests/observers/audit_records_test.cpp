// The audit observer's reading of audit's records: real records captured
// from the read-only log group on this kernel (records/NAME, one record a
// line, "TYPE TEXT"), and the same records broken where a kernel or a
// lost record could break them.
#include "audit_records.h"
#include "audit_rules.h"
#include "tool_paths.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using exec_tid_check_test::setting;

// The exec calls of an x86-64 machine, as the records were captured there.
const std::vector<audit::exec_call> x86_64_execs{{AUDIT_ARCH_X86_64, 59},
                                                 {AUDIT_ARCH_X86_64, 322},
                                                 {AUDIT_ARCH_I386, 11},
                                                 {AUDIT_ARCH_I386, 358}};

std::vector<audit::record> captured(const std::string &name) {
  std::ifstream file(setting("EXEC_TID_CHECK_SOURCE_DIR") +
                     "/tests/observers/records/" + name);
  EXPECT_TRUE(file) << name;
  std::vector<audit::record> records;
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t blank = line.find(' ');
    records.push_back(audit::record{
        static_cast<std::uint16_t>(std::stoi(line.substr(0, blank))),
        line.substr(blank + 1)});
  }
  return records;
}

std::vector<std::string> lines_of(const std::vector<audit::record> &records,
                                  audit::event_assembler &assembler) {
  std::vector<std::string> lines;
  for (const audit::record &each : records) {
    for (const audit::exec_report &report : assembler.take(each)) {
      lines.push_back(audit::exec_line(report));
    }
  }
  return lines;
}

// "type=TYPE TEXT" of the SYSCALL and EXECVE records of that serial, a
// line each: what a line's raw must be.
std::string raw_of(const std::vector<audit::record> &records,
                   const std::string &serial) {
  std::string raw;
  for (const audit::record &each : records) {
    if ((each.type == 1300 || each.type == 1309) &&
        each.text.find(":" + serial + "): ") != std::string::npos) {
      raw += (raw.empty() ? "" : "\n") + std::string("type=") +
             std::to_string(each.type) + " " + each.text;
    }
  }
  return raw;
}

// A line is its head (every field but raw), then raw, last.
void expect_line(const std::string &line, const std::string &head,
                 const std::string &raw) {
  const std::size_t at = line.find(",\"raw\":");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.substr(0, at), head);
  EXPECT_EQ(line.back(), '}') << line;
  EXPECT_EQ(nlohmann::json::parse(line.substr(at + 7, line.size() - at - 8)),
            raw);
}

struct captured_case {
  const char *file;
  // Each line's head, and the serial whose records are its raw.
  std::vector<std::pair<std::string, std::string>> lines;
};

std::string many_arguments_head() {
  std::string head =
      R"({"event":"exec","pid":20215,"ppid":20083,"argv":["/bin/true","MARK-many")";
  for (int index = 0; index < 1500; ++index) {
    head += ",\"arg" + std::to_string(index) + "\"";
  }
  return head + "]";
}

void PrintTo(const captured_case &records, std::ostream *out) {
  *out << records.file;
}

class CapturedRecords : public testing::TestWithParam<captured_case> {};

TEST_P(CapturedRecords, BecomeTheExecsLines) {
  const std::vector<audit::record> records = captured(GetParam().file);
  audit::event_assembler assembler(x86_64_execs);
  const std::vector<std::string> lines = lines_of(records, assembler);
  ASSERT_EQ(lines.size(), GetParam().lines.size());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    SCOPED_TRACE(index);
    expect_line(lines[index], GetParam().lines[index].first,
                raw_of(records, GetParam().lines[index].second));
  }
  EXPECT_EQ(assembler.pending(), 0U);
  EXPECT_EQ(assembler.unreadable(), 0U);
}

const std::string static_build =
    "/work/ci-final7/build/dev/bin/exec-tid-check-static";

INSTANTIATE_TEST_SUITE_P(
    Audit, CapturedRecords,
    testing::Values(
        // Arguments with a blank, non-ASCII bytes, none and a quote are
        // written in hexadecimal; the event of another call is passed over.
        captured_case{
            "plain",
            {{R"({"event":"exec","pid":20213,"ppid":20083,"argv":["/bin/true","MARK-plain","a b","été","","q\"uote"])",
              "981"}}},
        // 9000 bytes span three EXECVE records, in hexadecimal.
        captured_case{
            "long-argument",
            {{R"({"event":"exec","pid":20214,"ppid":20083,"argv":["/bin/true","MARK-long",")" +
                  std::string(9000, 'x') + "\"]",
              "982"}}},
        captured_case{"many-arguments", {{many_arguments_head(), "983"}}},
        // Not found: no arguments were read, so there is no EXECVE.
        captured_case{
            "failed",
            {{R"({"event":"exec_failed","pid":20216,"ppid":20083,"error":-2)",
              "984"}}},
        // The launcher's start, then its exec from the worker thread: the
        // same process, and no record names the thread.
        captured_case{
            "from-a-thread",
            {{R"({"event":"exec","pid":20217,"ppid":20083,"argv":[")" +
                  static_build + "\"]",
              "985"},
             {R"({"event":"exec","pid":20217,"ppid":20083,"argv":[")" +
                  static_build + R"(","20217"])",
              "987"}}},
        // Two threads exec at once: the one that lost reports EINTR under
        // the process's PID, then the winner's exec.
        captured_case{
            "racing-execs",
            {{R"({"event":"exec","pid":20221,"ppid":20083,"argv":["/work/ci-final7/build/dev/bin/exec-tid-check-scenario-static","racing-execs",")" +
                  static_build + "\"]",
              "988"},
             {R"({"event":"exec_failed","pid":20221,"ppid":20083,"error":-4)",
              "990"},
             {R"({"event":"exec","pid":20221,"ppid":20083,"argv":[")" +
                  static_build + R"(","20221"])",
              "991"}}}),
    [](const testing::TestParamInfo<captured_case> &case_info) {
      std::string name;
      bool upper = true;
      for (const char character : std::string(case_info.param.file)) {
        if (character == '-') {
          upper = true;
        } else {
          name +=
              upper ? static_cast<char>(std::toupper(character)) : character;
          upper = false;
        }
      }
      return name;
    });

// The real EXECVE records of an exec, edited: what audit would never write
// gives a line without argv (the exec is still reported), never a wrong
// argv.
struct broken_execve {
  const char *name;
  std::string execve;
};

void PrintTo(const broken_execve &broken, std::ostream *out) {
  *out << broken.execve;
}

class BrokenArguments : public testing::TestWithParam<broken_execve> {};

TEST_P(BrokenArguments, LeaveTheArgumentsOut) {
  const std::string stamp = "audit(1798993786.042:981): ";
  const std::vector<audit::record> records{
      {1300, stamp +
                 "arch=c000003e syscall=59 success=yes exit=0 a0=7fd9d3e6c800 "
                 "a1=7fd9d3a670f0 a2=7fff5620e1a0 a3=8 items=2 ppid=20083 "
                 "pid=20213 auid=4294967295 uid=0 comm=\"true\" "
                 "exe=\"/usr/bin/true\" key=\"exec-tid-check-observer\""},
      {1309, stamp + GetParam().execve},
      {1320, stamp}};
  audit::event_assembler assembler(x86_64_execs);
  const std::vector<std::string> lines = lines_of(records, assembler);
  ASSERT_EQ(lines.size(), 1U);
  expect_line(lines[0], R"({"event":"exec","pid":20213,"ppid":20083)",
              "type=1300 " + records[0].text + "\ntype=1309 " +
                  records[1].text);
}

INSTANTIATE_TEST_SUITE_P(
    Audit, BrokenArguments,
    testing::Values(
        broken_execve{"FewerThanArgc", R"(argc=3 a0="/bin/true" a1="x")"},
        broken_execve{"MoreThanArgc", R"(argc=1 a0="/bin/true" a1="x")"},
        broken_execve{"OutOfOrder", R"(argc=2 a1="x" a0="/bin/true")"},
        broken_execve{"NoArgc", R"(a0="/bin/true")"},
        broken_execve{"OddHexadecimal", "argc=1 a0=612"},
        broken_execve{"NotHexadecimal", "argc=1 a0=61ZZ"},
        broken_execve{"QuoteInside", R"(argc=1 a0="a"b")"},
        broken_execve{"Null", "argc=1 a0=(null)"},
        broken_execve{"PiecesShorterThanSaid",
                      "argc=1 a0_len=10 a0[0]=7878 a0[1]=7878"},
        broken_execve{"PiecesLongerThanSaid",
                      "argc=1 a0_len=4 a0[0]=7878 a0[1]=7878"},
        broken_execve{"PieceSkipped", "argc=1 a0_len=8 a0[0]=7878 a0[2]=7878"},
        broken_execve{"PieceWithoutLength", "argc=1 a0[0]=7878"},
        broken_execve{"LengthNotANumber", "argc=1 a0_len=-4 a0[0]=7878"},
        broken_execve{"NoArgumentNumber", R"(argc=1 a="/bin/true")"},
        broken_execve{"OtherField", R"(argc=1 a0="/bin/true" b=1)"}),
    [](const testing::TestParamInfo<broken_execve> &case_info) {
      return std::string(case_info.param.name);
    });

// What is no exec, or no exec that audit could have written, gives no line.
TEST(AuditRecords, WhatIsNoExecGivesNoLine) {
  const std::string stamp = "audit(1798993786.042:981): ";
  const std::string good =
      "arch=c000003e syscall=59 success=yes exit=0 ppid=20083 pid=20213";
  for (const std::string &syscall :
       {std::string("arch=c000003e syscall=49 success=yes exit=0 ppid=1 "
                    "pid=2"),
        // execve's number, of another architecture.
        std::string("arch=40000028 syscall=59 success=yes exit=0 ppid=1 "
                    "pid=2"),
        std::string("arch=c000003e syscall=59 success=maybe exit=0 ppid=1 "
                    "pid=2"),
        std::string("arch=c000003e syscall=59 success=yes ppid=1 pid=2"),
        std::string("arch=c000003e syscall=59 success=yes exit=0 ppid=1"),
        std::string("arch=c000003e syscall=59 success=yes exit=0 ppid=1 "
                    "pid=0"),
        std::string("arch=c000003e syscall=59 success=yes exit=0 ppid=1 "
                    "pid=99999999999"),
        std::string("arch=g000003e syscall=59 success=yes exit=0 ppid=1 "
                    "pid=2"),
        std::string("arch=c000003e syscall=0x3b success=yes exit=0 ppid=1 "
                    "pid=2")}) {
    SCOPED_TRACE(syscall);
    audit::event_assembler assembler(x86_64_execs);
    EXPECT_TRUE(lines_of({{1300, stamp + syscall},
                          {1309, stamp + R"(argc=1 a0="/bin/true")"},
                          {1320, stamp}},
                         assembler)
                    .empty());
    EXPECT_EQ(assembler.pending(), 0U);
  }
  // Records of an event whose SYSCALL record never came; an end alone.
  audit::event_assembler assembler(x86_64_execs);
  EXPECT_TRUE(
      lines_of({{1309, stamp + R"(argc=1 a0="/bin/true")"},
                {1320, stamp},
                {1300, "audit(1798993786.042): " + good},
                {1300, "audit(1798993786.42:981): " + good},
                {1300, "audit(x.042:981): " + good},
                {1300, "type=SYSCALL msg=audit(1798993786.042:981): " + good},
                {1300, stamp + good + " =1"}},
               assembler)
          .empty());
  EXPECT_EQ(assembler.unreadable(), 5U);
  EXPECT_EQ(assembler.pending(), 0U);
}

// Events whose end never comes are given up, the oldest first, and counted:
// a lost record cannot make the observer hold more and more.
TEST(AuditRecords, EventsWithoutAnEndAreGivenUpOldestFirst) {
  audit::event_assembler assembler(x86_64_execs, 2);
  const auto syscall = [](int serial) {
    return audit::record{
        1300, "audit(1798993786.042:" + std::to_string(serial) +
                  "): arch=c000003e syscall=59 success=yes exit=0 ppid=1 pid=" +
                  std::to_string(serial)};
  };
  const auto end = [](int serial) {
    return audit::record{
        1320, "audit(1798993786.042:" + std::to_string(serial) + "): "};
  };
  const std::vector<std::string> lines = lines_of(
      {syscall(10), syscall(11), syscall(12), end(10), end(11), end(12)},
      assembler);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(
      lines[0],
      R"({"event":"exec","pid":11,"ppid":1,"raw":"type=1300 audit(1798993786.042:11): arch=c000003e syscall=59 success=yes exit=0 ppid=1 pid=11"})");
  EXPECT_EQ(lines[1].substr(0, 34), R"({"event":"exec","pid":12,"ppid":1,)");
  EXPECT_EQ(assembler.given_up(), 1U);
  EXPECT_EQ(assembler.pending(), 0U);
}

// A datagram of the log group: each netlink message a record, its NULs
// dropped; netlink's own messages passed over; a message cut in the
// datagram is refused with its reason, the records before it kept.
TEST(AuditRecords, DatagramsGiveTheirRecords) {
  const auto message = [](std::uint16_t type, std::string text) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(text.size()));
    header.nlmsg_type = type;
    std::string bytes(NLMSG_SPACE(text.size()), '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, text.data(), text.size());
    return bytes;
  };
  const std::string text = "audit(1798993786.042:981): cwd=\"/tmp\"";
  const std::string whole = message(1307, text + std::string(3, '\0')) +
                            message(NLMSG_ERROR, std::string(20, '\0')) +
                            message(1320, "audit(1798993786.042:981): ");
  std::vector<audit::record> records;
  EXPECT_EQ(audit::decode_datagram(std::as_bytes(std::span(whole)), records),
            "");
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].type, 1307);
  EXPECT_EQ(records[0].text, text);
  EXPECT_EQ(records[1].type, 1320);
  EXPECT_EQ(records[1].text, "audit(1798993786.042:981): ");

  records.clear();
  const std::string cut = message(1307, text).substr(0, 30);
  EXPECT_EQ(audit::decode_datagram(std::as_bytes(std::span(cut)), records),
            "a netlink message of 53 bytes where 30 are left");
  records.clear();
  const std::string short_tail = message(1307, text) + std::string(7, '\0');
  EXPECT_EQ(
      audit::decode_datagram(std::as_bytes(std::span(short_tail)), records),
      "a netlink message cut in its header");
  EXPECT_EQ(records.size(), 1U);
}

// The observer's rule, and a rule as audit lists it: its key is found past
// the strings before it, and a rule whose strings overrun it is refused.
TEST(AuditRules, TheObserversRulesAreKnownByTheirKey) {
  const std::vector<std::byte> rule = audit::exec_rule(
      audit::machine_architectures()[0], audit::observer_key_audit_was_off);
  const std::optional<audit::listed_rule> read = audit::read_rule(rule);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key, "exec-tid-check-observer:audit-was-off");
  EXPECT_TRUE(audit::is_observer_key(*read->key));
  EXPECT_TRUE(audit::is_observer_key("exec-tid-check-observer"));
  EXPECT_FALSE(audit::is_observer_key("exec-tid-check-observer2"));
  EXPECT_FALSE(audit::is_observer_key("exec"));

  audit_rule_data data{};
  data.field_count = 2;
  data.fields[0] = AUDIT_WATCH;
  data.values[0] = 4;
  data.fields[1] = AUDIT_FILTERKEY;
  data.values[1] = 3;
  data.buflen = 7;
  std::vector<std::byte> watched(sizeof data + 7);
  std::memcpy(watched.data(), &data, sizeof data);
  std::memcpy(watched.data() + sizeof data, "/etckey", 7);
  const std::optional<audit::listed_rule> other = audit::read_rule(watched);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->key, "key");
  EXPECT_EQ(other->bytes, watched);

  watched.pop_back();
  EXPECT_FALSE(audit::read_rule(watched));
  data.buflen = 6;
  std::memcpy(watched.data(), &data, sizeof data);
  EXPECT_FALSE(audit::read_rule(watched));
  data.field_count = AUDIT_MAX_FIELDS + 1;
  std::memcpy(watched.data(), &data, sizeof data);
  EXPECT_FALSE(audit::read_rule(watched));
  EXPECT_FALSE(audit::read_rule(std::span(rule).first(sizeof data - 1)));
}

} // namespace
