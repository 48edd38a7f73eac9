/*
 * Reads the JSON output of a search piece by piece and passes on the wanted matches without
 * building a document tree. `Feed` pushes bytes into a Boost.JSON parser, whose events reach
 * `Handler`; it tracks its place by container depth and last key, and buffers wanted matches until
 * their snapshot object closes. The first error is kept in `Parser`, stops further reading and is
 * returned by `Finish`, which has to be called after the last `Feed`. A separate line reader picks
 * the ids of unloaded snapshots out of the error output.
 */
#include "restic/find.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <glog/logging.h>

#include "restic/listing.h"

namespace korva::restic {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

// The member whose value comes next, in a snapshot or a match object.
enum class Field { kNone, kMatches, kSnapshot, kPath, kType, kSize, kMtime, kOther };

// Where a value sits: the number of containers around it.
constexpr int kInSnapshots = 1;  // an element of the top array
constexpr int kInSnapshot = 2;   // a member of a snapshot object
constexpr int kInMatches = 3;    // an element of "matches"
constexpr int kInMatch = 4;      // a member of a match object

// Owns its strings, because the text the parser hands over is gone by the time the snapshot object
// ends.
struct Kept {
  std::string path, type, mtime;
  std::uint64_t size = 0;
};

constexpr std::string_view kIgnoring = "Ignoring \"";
// Starts with the closing quote, so the text between the two markers is the bare id.
constexpr std::string_view kNotLoaded = "\", could not load snapshot: ";

}  // namespace

std::string FindPattern(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char ch : path) {
    // "/a[1]*" becomes "/a\[1\]\*".
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// The events of the JSON parser, turned into matches.
struct FindReader::Handler {
  // The parser requires these four limits; they are set to the maximum so that size alone never
  // fails the parse. Text is bounded in `on_string_part` instead, where an overlong value costs
  // one match and not the whole output.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(Want w, Sink s) : want(std::move(w)), sink(std::move(s)) {}

  Want want;
  Sink sink;
  std::string why;  // what was wrong with the output

  // Raised after a container's opening is handled and lowered before its end is, so both see the
  // same number for the same container.
  int depth = 0;        // containers open around the next value
  // -1 while nothing is skipped. For an unknown member of a match it becomes 4; containers nested
  // inside go to 5 and beyond, and skipping ends when `depth` is back at 4.
  int skip_depth = -1;  // a container no one reads sits at this depth
  Field field = Field::kNone;
  std::string key;
  std::string text;  // a string value read in parts
  bool text_long = false;

  std::string snapshot;
  std::vector<Kept> kept;  // wanted matches of the current snapshot object
  Kept match;
  bool match_long = false;   // a member of the match was too long to read
  std::uint64_t passed = 0;  // matches not wanted

  bool skipping() const { return skip_depth >= 0; }

  // The parser stops on a false return, which must come with an error code set. `why` holds the
  // readable reason, which `Feed` and `Finish` prefer to the code's message.
  bool Fail(std::string reason, error_code& ec) {
    why = std::move(reason);
    ec = bj::error::syntax;
    return false;
  }

  // A string value is read only where the reader uses it.
  bool Reads() const {
    if (skipping()) return false;
    if (depth == kInSnapshot) return field == Field::kSnapshot;
    if (depth == kInMatch) {
      return field == Field::kPath || field == Field::kType || field == Field::kMtime;
    }
    return false;
  }

  bool OnContainer(bool is_array, error_code& ec) {
    if (!skipping()) {
      switch (depth) {
        case 0:
          if (!is_array) return Fail("the output is no JSON array", ec);
          break;
        case kInSnapshots:
          if (is_array) return Fail("a snapshot's entry is no object", ec);
          // Clears the id as well, so a snapshot object without one can't inherit the id of the
          // object before it.
          snapshot.clear();
          kept.clear();
          break;
        case kInSnapshot:
          if (field == Field::kMatches && is_array) break;
          if (field == Field::kMatches || field == Field::kSnapshot) {
            return Fail("unexpected value of a snapshot's member", ec);
          }
          skip_depth = depth;
          break;
        case kInMatches:
          if (is_array) return Fail("a match is no object", ec);
          match = Kept{};
          match_long = false;
          break;
        // Only members of a match get here, since anything deeper is already being skipped. A
        // container under an unknown key is skipped; under "path", "type", "size" or "mtime" it is
        // an error.
        default:
          if (field != Field::kOther) return Fail("unexpected value of a match's member", ec);
          skip_depth = depth;
          break;
      }
      field = Field::kNone;
    }
    ++depth;
    return true;
  }

  bool OnEnd() {
    --depth;
    if (skipping()) {
      if (depth == skip_depth) skip_depth = -1;
      return true;
    }
    // Matches are handed over only now because "snapshot" may follow "matches" in the object, and
    // the id isn't known earlier.
    if (depth == kInSnapshots) {
      for (const Kept& k : kept) sink(FindMatch{snapshot, k.path, k.type, k.size, k.mtime});
      kept.clear();
    } else if (depth == kInMatches) {
      // `want` is not asked about a match that has no path or an overlong member; such a match
      // counts as passed.
      if (!match_long && !match.path.empty() && want(match.path)) {
        kept.push_back(std::move(match));
      } else {
        ++passed;
      }
    }
    return true;
  }

  // A scalar value: string (with its text), number or literal.
  bool OnScalar(error_code& ec, const std::string* str = nullptr,
                const std::uint64_t* size = nullptr, bool is_null = false) {
    if (skipping()) return true;
    // Taken and reset together, so that a key applies to one value only.
    const Field f = field;
    field = Field::kNone;
    switch (depth) {
      case 0:
        return Fail("the output is no JSON array", ec);
      case kInSnapshots:
        return Fail("a snapshot's entry is no object", ec);
      case kInMatches:
        return Fail("a match is no object", ec);
      case kInSnapshot:
        // Null counts as absent: "matches": null means no matches, while a number or a string
        // there is an error.
        if (is_null || f == Field::kOther || f == Field::kNone) return true;
        if (f == Field::kSnapshot && str != nullptr) {
          snapshot = *str;
          return true;
        }
        return Fail("unexpected value of a snapshot's member", ec);
      default:
        break;
    }
    if (is_null || f == Field::kOther || f == Field::kNone) return true;
    if (f == Field::kSize) {
      // `size` is null for negative numbers, fractions and anything that isn't a number, so -1 and
      // 1.5 both end the reading here.
      if (size == nullptr) return Fail("a match's size is no unsigned number", ec);
      match.size = *size;
      return true;
    }
    if (str == nullptr) return Fail("a match's path, type or mtime is no string", ec);
    if (text_long) {
      match_long = true;
      return true;
    }
    (f == Field::kPath ? match.path : f == Field::kType ? match.type : match.mtime) = *str;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return OnContainer(true, ec); }
  bool on_array_end(std::size_t, error_code&) { return OnEnd(); }
  bool on_object_begin(error_code& ec) { return OnContainer(false, ec); }
  bool on_object_end(std::size_t, error_code&) { return OnEnd(); }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (Reads() && !text_long) {
      // With 65000 bytes held, a piece of 600 would make 65600, above 65536, and marks the value
      // as too long. The rest of it is then ignored.
      if (text.size() + s.size() > kMaxFindText) {
        text_long = true;
      } else {
        text.append(s.data(), s.size());
      }
    }
    return true;
  }
  // The parser delivers a long string in parts and its last part here. `text` is cleared even for
  // values nobody reads, so nothing leaks into the next string.
  bool on_string(bj::string_view s, std::size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    const bool ok = OnScalar(ec, &text);
    text.clear();
    text_long = false;
    return ok;
  }

  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    // Keeps memory bounded for huge keys. A key cut off here already holds at least 64 bytes, so
    // it can't equal one of the short names compared in `on_key`.
    if (key.size() < 64) key.append(s.data(), std::min<std::size_t>(s.size(), 64));
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    field = Field::kOther;
    if (!skipping() && depth == kInSnapshot) {
      if (key == "matches") field = Field::kMatches;
      if (key == "snapshot") field = Field::kSnapshot;
    } else if (!skipping() && depth == kInMatch) {
      if (key == "path") field = Field::kPath;
      if (key == "type") field = Field::kType;
      if (key == "size") field = Field::kSize;
      if (key == "mtime") field = Field::kMtime;
    }
    key.clear();
    return true;
  }

  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code& ec) {
    // Integers that fit a signed 64-bit value arrive here, larger ones in `on_uint64`. A negative
    // one is passed on without a size, which matters only under "size".
    if (i < 0) return OnScalar(ec);
    const auto u = static_cast<std::uint64_t>(i);
    return OnScalar(ec, nullptr, &u);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code& ec) {
    return OnScalar(ec, nullptr, &u);
  }
  bool on_double(double, bj::string_view, error_code& ec) { return OnScalar(ec); }
  bool on_bool(bool, error_code& ec) { return OnScalar(ec); }
  bool on_null(error_code& ec) { return OnScalar(ec, nullptr, nullptr, /*is_null=*/true); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

struct FindReader::Parser {
  Parser(Want want, Sink sink) : p(bj::parse_options{}, std::move(want), std::move(sink)) {}

  bj::basic_parser<Handler> p;
  // Tells an output that never came from one that broke off; empty pieces don't set it.
  bool fed = false;
  std::string error;  // empty while the output reads well
};

FindReader::FindReader(Want want, Sink sink)
    : parser_(std::make_unique<Parser>(std::move(want), std::move(sink))) {}

// Defined here because `Parser` is incomplete in the header, and `unique_ptr` needs the full type
// to delete it.
FindReader::~FindReader() = default;

void FindReader::Feed(std::string_view bytes) {
  Parser& x = *parser_;
  if (!x.error.empty() || bytes.empty()) return;
  x.fed = true;
  // Once the array is closed only whitespace may follow, such as the final newline.
  if (x.p.done()) {
    if (bytes.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      x.error = "more output after the JSON array";
    }
    return;
  }
  error_code ec;
  const std::size_t used = x.p.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) {
    x.error = x.p.handler().why.empty() ? ec.message() : x.p.handler().why;
    return;
  }
  // Bytes are left over when the array ended inside this piece; the second call takes the branch
  // for a finished parser.
  if (used < bytes.size()) Feed(bytes.substr(used));
}

std::uint64_t FindReader::passed() const { return parser_->p.handler().passed; }

Status FindReader::Finish() {
  Parser& x = *parser_;
  if (x.error.empty() && !x.fed) x.error = "no output";
  if (x.error.empty() && !x.p.done()) {
    error_code ec;
    // Tells the parser that no more input is coming, which turns an array still open into an
    // error.
    x.p.write_some(false, nullptr, 0, ec);
    if (ec) x.error = x.p.handler().why.empty() ? ec.message() : x.p.handler().why;
  }
  if (!x.error.empty()) return FromError("restic find: " + x.error);
  return OkStatus();
}

FindErrorReader::FindErrorReader(Unloaded unloaded) : unloaded_(std::move(unloaded)) {}

void FindErrorReader::Feed(std::string_view bytes) {
  lines_.Feed(bytes, [this](std::string_view line) { Line(line); });
}

void FindErrorReader::Finish() {
  lines_.Finish([this](std::string_view line) { Line(line); });
}

void FindErrorReader::Line(std::string_view line) {
  if (line.empty()) return;
  // Every non-empty line is logged, including those that go on to `unloaded_`.
  LOG(WARNING) << "restic find: " << line;
  if (!line.starts_with(kIgnoring)) return;
  const std::string_view rest = line.substr(kIgnoring.size());
  const std::size_t end = rest.find(kNotLoaded);
  // The text between the markers must also look like a snapshot id; otherwise the line is only
  // logged.
  if (end != std::string_view::npos && IsSnapshotId(rest.substr(0, end))) {
    unloaded_(rest.substr(0, end));
  }
}

}  // namespace korva::restic
