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
  if (!v->is_string()) {
    why = "json: cannot unmarshal into field " + std::string(key) + " of type string";
    return false;
  }
  const bj::string& s = v->get_string();
  out = std::string_view(s.data(), s.size());
  return true;
}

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

}  // namespace

// One parser for every line; each line's value lives in a small buffer
// that is reused, so ordinary lines allocate nothing.
struct LsReader::Decoder {
  std::array<unsigned char, 4096> buffer;
  bj::parser parser;
};

LsReader::LsReader(Sink sink) : sink_(std::move(sink)), decoder_(std::make_unique<Decoder>()) {}

LsReader::~LsReader() = default;

void LsReader::EndOnLongLine() {
  LOG(ERROR) << "[ snapshot-listing ] a line of the listing is longer than " << kMaxLsLine
             << " bytes; reading ends there";
  ended_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
}

void LsReader::Feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + bytes.size() >= kMaxLsLine) return EndOnLongLine();
      partial_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (partial_.size() + piece.size() + 1 > kMaxLsLine) return EndOnLongLine();
    if (partial_.empty()) {
      Line(piece);
    } else {
      partial_.append(piece);
      Line(partial_);
      partial_.clear();
    }
  }
}

void LsReader::Finish() {
  if (ended_ || partial_.empty()) return;
  std::string last = std::move(partial_);
  partial_.clear();
  Line(last);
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
  if (e.name.empty() || e.path.empty()) return sink_(nullptr);
  sink_(&e);
}

bool IsSnapshotId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace korva::restic
