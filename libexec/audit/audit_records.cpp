// Audit's records read, and an exec's records turned into the observer's
// line.
#include "audit_records.h"

#include "netlink_messages.h"
#include "numbers.h"

#include <algorithm>
#include <cstring>
#include <linux/netlink.h>
#include <nlohmann/json.hpp>

namespace audit {

std::string decode_datagram(std::span<const std::byte> bytes,
                            std::vector<record> &into) {
  return base::each_netlink_message(
      bytes, [&into](const nlmsghdr &header, std::span<const std::byte> body) {
        // Audit's records are numbered from 1100 on; below lie netlink's
        // own messages and audit's requests.
        if (header.nlmsg_type < 1100) {
          return;
        }
        std::string_view text(reinterpret_cast<const char *>(body.data()),
                              body.size());
        while (!text.empty() && text.back() == '\0') {
          text.remove_suffix(1);
        }
        into.push_back(record{header.nlmsg_type, std::string(text)});
      });
}

std::optional<std::string_view>
record_fields::value(std::string_view name) const {
  for (const auto &[field, value] : fields) {
    if (field == name) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

// The text up to the first `stop` and what follows it, or nullopt where
// there is no `stop`.
std::optional<std::pair<std::string_view, std::string_view>>
cut_at(std::string_view text, char stop) {
  const std::size_t at = text.find(stop);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<record_stamp> read_stamp(std::string_view stamp) {
  const auto seconds = cut_at(stamp, '.');
  if (!seconds) {
    return std::nullopt;
  }
  const auto milliseconds = cut_at(seconds->second, ':');
  if (!milliseconds || milliseconds->first.size() != 3) {
    return std::nullopt;
  }
  const auto whole = base::parse_number<std::uint64_t>(seconds->first);
  const auto part = base::parse_number<std::uint32_t>(milliseconds->first);
  const auto serial = base::parse_number<std::uint64_t>(milliseconds->second);
  if (!whole || !part || !serial) {
    return std::nullopt;
  }
  return record_stamp{*whole, *part, *serial};
}

int hex_digit(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  return -1;
}

} // namespace

std::optional<record_fields> read_record(std::string_view text) {
  constexpr std::string_view head = "audit(";
  if (!text.starts_with(head)) {
    return std::nullopt;
  }
  const std::size_t stamp_end = text.find("): ", head.size());
  // The EOE record is the stamp alone, its blank kept or not.
  const bool bare = stamp_end == std::string_view::npos && text.ends_with(")");
  if (stamp_end == std::string_view::npos && !bare) {
    return std::nullopt;
  }
  const std::size_t end = bare ? text.size() - 1 : stamp_end;
  const std::optional<record_stamp> stamp =
      read_stamp(text.substr(head.size(), end - head.size()));
  if (!stamp) {
    return std::nullopt;
  }
  record_fields read{*stamp, {}};
  std::string_view rest = bare ? std::string_view() : text.substr(end + 3);
  // Each word is taken off the front: the loop ends.
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view()
                                           : rest.substr(blank + 1);
    if (word.empty()) {
      continue;
    }
    const auto field = cut_at(word, '=');
    if (!field || field->first.empty()) {
      return std::nullopt;
    }
    read.fields.emplace_back(field->first, field->second);
  }
  return read;
}

std::optional<std::string> decode_string(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    const std::string_view inside = value.substr(1, value.size() - 2);
    if (inside.find('"') != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(inside);
  }
  if (value.empty() || value.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string decoded;
  decoded.reserve(value.size() / 2);
  for (std::size_t at = 0; at < value.size(); at += 2) {
    const int high = hex_digit(value[at]);
    const int low = hex_digit(value[at + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
  }
  return decoded;
}

std::optional<exec_syscall>
read_exec_syscall(const record_fields &fields,
                  std::span<const exec_call> calls) {
  const auto arch_text = fields.value("arch");
  const auto number_text = fields.value("syscall");
  if (!arch_text || !number_text) {
    return std::nullopt;
  }
  // The architecture in hexadecimal, the call's number in decimal.
  std::uint32_t arch = 0;
  const char *arch_end = arch_text->data() + arch_text->size();
  const auto [stop, status] =
      std::from_chars(arch_text->data(), arch_end, arch, 16);
  const auto number = base::parse_number<std::uint32_t>(*number_text);
  if (arch_text->empty() || status != std::errc{} || stop != arch_end ||
      !number ||
      std::none_of(calls.begin(), calls.end(), [&](const exec_call &call) {
        return call.arch == arch && call.number == *number;
      })) {
    return std::nullopt;
  }
  const auto success = fields.value("success");
  const auto exit = fields.value("exit");
  const auto pid = fields.value("pid");
  const auto ppid = fields.value("ppid");
  if (!success || (*success != "yes" && *success != "no") || !exit || !pid ||
      !ppid) {
    return std::nullopt;
  }
  exec_syscall read;
  read.success = *success == "yes";
  const auto exit_value = base::parse_number<long long>(*exit);
  const auto pid_value = base::parse_number<pid_t>(*pid, 1);
  const auto ppid_value = base::parse_number<pid_t>(*ppid, 0);
  if (!exit_value || !pid_value || !ppid_value) {
    return std::nullopt;
  }
  read.exit = *exit_value;
  read.pid = *pid_value;
  read.ppid = *ppid_value;
  return read;
}

namespace {

// "aI", "aI_len" or "aI[K]": the argument's number, and what follows it.
struct argument_field {
  std::size_t index = 0;
  enum class kind { whole, length, piece } form = kind::whole;
  std::size_t piece = 0;
};

std::optional<argument_field> read_argument_name(std::string_view name) {
  if (!name.starts_with('a')) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  const std::size_t digits =
      std::min(name.find_first_not_of("0123456789"), name.size());
  const auto index = base::parse_number<std::size_t>(name.substr(0, digits));
  if (!index) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(digits);
  if (rest.empty()) {
    return argument_field{*index, argument_field::kind::whole, 0};
  }
  if (rest == "_len") {
    return argument_field{*index, argument_field::kind::length, 0};
  }
  if (rest.size() >= 3 && rest.front() == '[' && rest.back() == ']') {
    const auto piece =
        base::parse_number<std::size_t>(rest.substr(1, rest.size() - 2));
    if (piece) {
      return argument_field{*index, argument_field::kind::piece, *piece};
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::vector<std::string>>
read_execve(std::span<const record_fields> records) {
  if (records.empty()) {
    return std::nullopt;
  }
  const auto argc_text = records.front().value("argc");
  if (!argc_text) {
    return std::nullopt;
  }
  const auto argc = base::parse_number<std::size_t>(*argc_text);
  if (!argc) {
    return std::nullopt;
  }
  std::vector<std::string> argv;
  // The long argument being put together: the length audit said, the
  // length of its pieces' text so far, their count.
  bool in_long = false;
  std::size_t long_length = 0;
  std::size_t written = 0;
  std::size_t pieces = 0;
  const auto long_done = [&] {
    if (in_long && written != long_length) {
      return false;
    }
    in_long = false;
    return true;
  };
  for (const record_fields &record : records) {
    for (const auto &[name, value] : record.fields) {
      if (name == "argc") {
        continue;
      }
      const std::optional<argument_field> field = read_argument_name(name);
      if (!field) {
        return std::nullopt;
      }
      if (in_long && field->index == argv.size() - 1 &&
          field->form == argument_field::kind::piece &&
          field->piece == pieces) {
        // The length counts a quoted piece's bytes, and a hexadecimal
        // one's digits: audit writes a piece in hexadecimal only where the
        // argument spans records, and then says twice its length.
        const std::optional<std::string> piece = decode_string(value);
        const std::size_t piece_length =
            value.starts_with('"') ? value.size() - 2 : value.size();
        if (!piece || piece_length > long_length - written) {
          return std::nullopt;
        }
        argv.back() += *piece;
        written += piece_length;
        ++pieces;
        continue;
      }
      // Any other field starts the next argument: the last one is whole.
      if (!long_done() || field->index != argv.size() ||
          field->index >= *argc) {
        return std::nullopt;
      }
      if (field->form == argument_field::kind::whole) {
        std::optional<std::string> whole = decode_string(value);
        if (!whole) {
          return std::nullopt;
        }
        argv.push_back(std::move(*whole));
      } else if (field->form == argument_field::kind::length) {
        const auto length = base::parse_number<std::size_t>(value);
        if (!length) {
          return std::nullopt;
        }
        argv.emplace_back();
        in_long = true;
        long_length = *length;
        written = 0;
        pieces = 0;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!long_done() || argv.size() != *argc) {
    return std::nullopt;
  }
  return argv;
}

std::string exec_line(const exec_report &report) {
  nlohmann::ordered_json line;
  line["event"] = report.call.success ? "exec" : "exec_failed";
  line["pid"] = report.call.pid;
  line["ppid"] = report.call.ppid;
  if (!report.call.success) {
    line["error"] = report.call.exit;
  }
  if (report.argv) {
    line["argv"] = *report.argv;
  }
  line["raw"] = report.raw;
  // An argument need not be UTF-8: such bytes are replaced, never refused.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<exec_report> event_assembler::take(const record &taken) {
  std::vector<exec_report> ended;
  const std::optional<record_fields> fields = read_record(taken.text);
  if (!fields) {
    ++unreadable_;
    return ended;
  }
  const std::uint64_t serial = fields->stamp.serial;
  const auto found = pending_.find(serial);
  if (found == pending_.end()) {
    // An event begins with its SYSCALL record; one that is no exec, and
    // the records of such events, are passed over.
    if (taken.type != syscall_record) {
      return ended;
    }
    const std::optional<exec_syscall> call = read_exec_syscall(*fields, calls_);
    if (!call) {
      return ended;
    }
    if (pending_.size() >= pending_limit_) {
      pending_.erase(pending_.begin());
      ++given_up_;
    }
    pending_.emplace(serial, gathering{*call, {taken}});
    return ended;
  }
  if (taken.type == execve_record) {
    found->second.records.push_back(taken);
  } else if (taken.type == end_of_event) {
    if (std::optional<exec_report> report = finish(found->second)) {
      ended.push_back(std::move(*report));
    }
    pending_.erase(found);
  }
  return ended;
}

std::optional<exec_report> event_assembler::finish(gathering &event) const {
  exec_report report;
  report.call = event.call;
  std::vector<record_fields> execve;
  for (const record &each : event.records) {
    if (!report.raw.empty()) {
      report.raw += '\n';
    }
    report.raw += "type=" + std::to_string(each.type) + " " + each.text;
    if (each.type == execve_record) {
      if (std::optional<record_fields> fields = read_record(each.text)) {
        execve.push_back(std::move(*fields));
      }
    }
  }
  // An exec that failed before its arguments were read has no EXECVE.
  if (!execve.empty()) {
    report.argv = read_execve(execve);
  }
  return report;
}

} // namespace audit
