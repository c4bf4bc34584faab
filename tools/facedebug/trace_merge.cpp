// Joining Trace Event files and pairing each send with its serve.
#include "facedebug/trace_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace facedebug_cli {

namespace {

// The text of `"key":VALUE` in `line`, up to the next ',' or '}' (a string value keeps its
// quotes). Keys are matched with their opening quote, so "pid" never matches "caller_pid".
std::optional<std::string_view> rawField(std::string_view line, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + pattern.size();
  size_t end = start;
  if (end < line.size() && line[end] == '"') {
    end = line.find('"', end + 1);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  }
  return line.substr(start, end - start);
}

std::optional<int64_t> intField(std::string_view line, std::string_view key) {
  const auto raw = rawField(line, key);
  if (!raw || raw->empty() || raw->size() > 19) return std::nullopt;
  int64_t value = 0;
  for (const char c : *raw) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "1766789000123456.789" microseconds as nanoseconds, without a double's rounding.
std::optional<int64_t> microsAsNs(std::string_view line, std::string_view key) {
  const auto raw = rawField(line, key);
  if (!raw) return std::nullopt;
  const size_t dot = raw->find('.');
  const std::string_view whole = raw->substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : raw->substr(dot + 1);
  if (whole.empty() || whole.size() > 16 || fraction.size() > 3) return std::nullopt;
  int64_t ns = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    ns = ns * 10 + (c - '0');
  }
  ns *= 1000;
  int64_t scale = 100;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    ns += (c - '0') * scale;
    scale /= 10;
  }
  return ns;
}

struct Event {
  std::string line;  // the object as read, without a trailing comma
  bool send = false;
  bool one_way = false;
  int64_t pid = 0;
  int64_t tid = 0;
  std::string txn;  // "PID:N", the sender's pid and its number for the transaction; may be empty
  int64_t start_ns = 0;
  std::string ts;  // as written, for the flow events
};

// "PID:N" with both parts decimal numbers, as the trace writes it (the quotes removed).
bool validTxn(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
      colon > 10 || text.size() - colon - 1 > 20) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// One transaction event of BINDER_TRACE's, or nothing.
std::optional<Event> parseEvent(std::string_view line) {
  const auto phase = rawField(line, "ph");
  if (!phase || *phase != "\"X\"" || rawField(line, "cat") != std::string_view("\"binder\"")) {
    return std::nullopt;
  }
  Event event;
  const auto direction = rawField(line, "direction");
  const auto one_way = rawField(line, "oneway");
  const auto pid = intField(line, "pid");
  const auto tid = intField(line, "tid");
  const auto start = microsAsNs(line, "ts");
  const auto duration = microsAsNs(line, "dur");
  if (!direction || !one_way || !pid || !tid || !start || !duration) return std::nullopt;
  event.send = *direction == "\"send\"";
  if (!event.send && *direction != "\"serve\"") return std::nullopt;
  // A call that failed before it was sent has no id: kept, but paired with nothing.
  if (const auto txn = rawField(line, "txn")) {
    if (txn->size() < 2 || txn->front() != '"' || !validTxn(txn->substr(1, txn->size() - 2))) {
      return std::nullopt;
    }
    event.txn = std::string(txn->substr(1, txn->size() - 2));
    // A send's id names its own process.
    if (event.send && event.txn.substr(0, event.txn.find(':')) != std::to_string(*pid)) {
      return std::nullopt;
    }
  }
  event.one_way = *one_way == "true";
  event.pid = *pid;
  event.tid = *tid;
  event.start_ns = *start;
  event.ts = std::string(*rawField(line, "ts"));
  event.line = std::string(line);
  return event;
}

std::string flowEvent(char phase, const Event& at) {
  return std::string("{\"name\":\"call\",\"cat\":\"binder\",\"ph\":\"") + phase + "\"" +
         (phase == 'f' ? ",\"bp\":\"e\"" : "") + ",\"id\":\"" + at.txn + "\"" +
         ",\"ts\":" + at.ts + ",\"pid\":" + std::to_string(at.pid) +
         ",\"tid\":" + std::to_string(at.tid) + "}";
}

}  // namespace

std::string mergeTraceFiles(const std::vector<std::string>& inputs, const std::string& output,
                            TraceMergeResult* result) {
  *result = {};
  std::vector<Event> events;
  std::vector<std::string> metadata;
  std::set<std::string> seen_metadata;
  for (const std::string& path : inputs) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path + ": " + strerror(errno);
    for (std::string line; std::getline(in, line);) {
      std::string_view text = line;
      while (!text.empty() && (text.back() == ',' || text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
      }
      if (text.empty() || text == "[" || text == "]") continue;
      if (text.front() != '{' || text.back() != '}') {
        ++result->skipped_lines;
        continue;
      }
      if (rawField(text, "ph") == std::string_view("\"M\"")) {
        if (seen_metadata.insert(std::string(text)).second) metadata.emplace_back(text);
        continue;
      }
      if (std::optional<Event> event = parseEvent(text)) {
        events.push_back(std::move(*event));
      } else {
        ++result->skipped_lines;
      }
    }
  }
  result->events = events.size();
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.start_ns < b.start_ns; });

  // Each send by its id; a serve names the same id.
  std::map<std::string, size_t> sends;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (!event.send) continue;
    if (!event.one_way) ++result->two_way_sends;
    if (!event.txn.empty()) sends.emplace(event.txn, i);
  }
  std::vector<std::string> flows;
  std::set<std::string> served;
  for (const Event& serve : events) {
    if (serve.send || serve.txn.empty()) continue;
    const auto found = sends.find(serve.txn);
    // The sender's trace is not among the inputs, or the id came twice (a damaged file).
    if (found == sends.end() || !served.insert(serve.txn).second) continue;
    const Event& send = events[found->second];
    ++result->paired;
    if (!send.one_way) ++result->two_way_paired;
    flows.push_back(flowEvent('s', send));
    flows.push_back(flowEvent('f', serve));
  }

  std::ofstream file;
  if (output != "-") {
    file.open(output, std::ios::trunc);
    if (!file) return "cannot write " + output + ": " + strerror(errno);
  }
  std::ostream& out = output == "-" ? std::cout : file;
  out << "{\"traceEvents\":[\n";
  bool first = true;
  const auto put = [&](const std::string& line) {
    out << (first ? "" : ",\n") << line;
    first = false;
  };
  for (const std::string& line : metadata) put(line);
  for (const Event& event : events) put(event.line);
  for (const std::string& flow : flows) put(flow);
  out << "\n],\"displayTimeUnit\":\"ms\"}\n";
  out.flush();
  if (!out) return "writing " + output + " failed";
  return {};
}

}  // namespace facedebug_cli
