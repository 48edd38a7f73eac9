/*
 * Turns the bytes of a restic listing into decoded entries. LsLines cuts the bytes at newlines and
 * passes each line to its sink; LsReader makes its own Line that sink, which parses one JSON
 * object and hands on an LsEntry, or null when the line holds none. The entry's views point into
 * the parsed value, which is gone once Line returns, so a sink must copy what it keeps. Feed may
 * be called many times and Finish once at the end; a line that is too long stops the reading for
 * good.
 */
#include "restic/listing.h"

#include <array>
#include <utility>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "common/json.h"

namespace korva::restic {
namespace {

namespace bj = boost::json;

// Reads a text member; absent or null leaves `out` empty.
bool TextMember(const bj::object& o, std::string_view key, std::string_view& out,
                std::string& why) {
  const bj::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return true;
  // A wrong type fails the whole entry: Line then logs `why` and reports the line as null.
  if (!v->is_string()) {
    why = "json: cannot unmarshal into field " + std::string(key) + " of type string";
    return false;
  }
  // No copy is made, so `out` is good only while the parsed value lives.
  const bj::string& s = v->get_string();
  out = std::string_view(s.data(), s.size());
  return true;
}

// Boost.JSON stores a whole number that fits a signed 64-bit integer as int64 and uses uint64
// above that, so both kinds are taken: 5 comes as int64, 9223372036854775808 as uint64. Negative
// numbers and numbers with a fraction or exponent are errors.
bool SizeMember(const bj::object& o, std::uint64_t& out, std::string& why) {
  const bj::value* v = json::Find(o, "size");
  if (v == nullptr || v->is_null()) return true;
  if (v->is_uint64()) {
    out = v->get_uint64();
    return true;
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return true;
  }
  why = "json: cannot unmarshal " + bj::serialize(*v) + " into field size of type uint64";
  return false;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its very end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1. For May 1 the month index is 2, and (153 * 2 + 2) / 5 = 61, the days of
  // March and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 shifts the origin from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads `n` digits at `at` into `out`.
bool Digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// A time the entry can't be read with costs only the time: 0.
std::int64_t MtimeMember(const bj::object& o) {
  // Unlike the other members, a wrong type here is no error and the entry is kept.
  const bj::value* v = json::Find(o, "mtime");
  if (v == nullptr || !v->is_string()) return 0;
  const bj::string& s = v->get_string();
  return ParseRfc3339Seconds(std::string_view(s.data(), s.size())).value_or(0);
}

}  // namespace

std::optional<std::int64_t> ParseRfc3339Seconds(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm), read by hand: every
  // line of a listing carries one.
  unsigned year, month, day, hour, minute, second;
  // The length test must come before the first s[...]: 20 characters is the shortest valid form,
  // the one ending in "Z", and it covers every fixed position read here.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot needs at least one digit after it.
    if (at == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by a positive offset, so it is subtracted at the end:
    // 10:20:30+02:00 has offset 7200 and gives 08:20:30 UTC.
    offset = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// One parser for every line; each line's value lives in a small buffer
// that is reused, so ordinary lines allocate nothing.
struct LsReader::Decoder {
  // Values that outgrow this buffer spill to the heap, so its size limits speed, not what can be
  // parsed.
  std::array<unsigned char, 4096> buffer;
  bj::parser parser;
};

LsReader::LsReader(Sink sink)
    : sink_(std::move(sink)),
      lines_([this](std::string_view line) { Line(line); }),
      decoder_(std::make_unique<Decoder>()) {}

// Defined here because Decoder is an incomplete type in the header.
LsReader::~LsReader() = default;

void LsLines::EndOnLongLine() {
  LOG(ERROR) << "[ snapshot-listing ] a line of the listing is longer than " << kMaxLsLine
             << " bytes; reading ends there";
  ended_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
}

void LsLines::Feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // The newline is still to come and counts too, hence >=: 65535 bytes may wait, 65536 can no
      // longer fit. The test below for a complete line draws the same limit.
      if (partial_.size() + bytes.size() >= kMaxLsLine) return EndOnLongLine();
      partial_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (partial_.size() + piece.size() + 1 > kMaxLsLine) return EndOnLongLine();
    // A line that lies whole in the fed bytes goes to the sink without a copy.
    if (partial_.empty()) {
      sink_(piece);
    } else {
      partial_.append(piece);
      sink_(partial_);
      partial_.clear();
    }
  }
}

void LsLines::Finish() {
  if (ended_ || partial_.empty()) return;
  // Taken out first, so partial_ is already empty while the sink runs and a second Finish does
  // nothing.
  std::string last = std::move(partial_);
  partial_.clear();
  sink_(last);
}

void LsReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return sink_(nullptr);
  line.remove_prefix(brace);

  bj::monotonic_resource mr(decoder_->buffer.data(), decoder_->buffer.size());
  bj::parser& p = decoder_->parser;
  // The parser may still hold pieces of a failed line in `mr`: it lets go
  // of them before `mr` ends.
  struct Detach {
    bj::parser& p;
    ~Detach() { p.reset(); }
  } detach{p};
  p.reset(&mr);
  boost::system::error_code ec;
  p.write(line.data(), line.size(), ec);
  if (ec) {
    LOG(ERROR) << "fail to json unmarshal error:" << ec.message();
    return sink_(nullptr);
  }
  // Declared after `mr` and `detach`, so it is destroyed before both and never outlives its
  // memory.
  const bj::value v = p.release();
  if (!v.is_object()) return sink_(nullptr);
  const bj::object& o = v.get_object();

  LsEntry e;
  std::string why;
  if (!TextMember(o, "name", e.name, why) || !TextMember(o, "type", e.type, why) ||
      !TextMember(o, "path", e.path, why) || !SizeMember(o, e.size, why)) {
    LOG(ERROR) << "fail to json unmarshal error:" << why;
    return sink_(nullptr);
  }
  if (e.name.empty() || e.path.empty()) {
    // The description line: {"time":...,"id":"<64 hex digits>",...,"struct_type":"snapshot"}.
    std::string_view kind, id;
    // The first snapshot id found is kept; later description lines don't replace it.
    if (snapshot_id_.empty() && TextMember(o, "struct_type", kind, why) && kind == "snapshot" &&
        TextMember(o, "id", id, why)) {
      snapshot_id_ = std::string(id);
    }
    return sink_(nullptr);
  }
  e.mtime = MtimeMember(o);
  sink_(&e);
}

bool IsSnapshotId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// An empty id is a prefix of any other, so the answer is true when either one is empty.
bool SameSnapshot(std::string_view a, std::string_view b) {
  return a.starts_with(b) || b.starts_with(a);
}

}  // namespace korva::restic
