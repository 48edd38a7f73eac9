/*
 * Turns a request into values that handlers can use. ReadBindInput picks the source by method and
 * content type: a JSON object, or a list of key and value pairs from the body followed by those of
 * the query. FormReader then fills typed fields from such a list, one overload for each type, and
 * remembers the first failure instead of stopping. FinishBind decides whether a failed binding
 * also settles the reply, and BindPaging applies the lenient mode to the paging parameters.
 */
#include "web/binding.h"

#include <glog/logging.h>

#include "common/strings.h"

namespace korva::web {

namespace {

std::string_view MediaType(std::string_view content_type) {
  // Without a ';' find gives npos, and substr then keeps the whole text.
  return strings::Trim(content_type.substr(0, content_type.find(';')));
}

// The value of a "key=value" parameter of a header such as
// `multipart/form-data; boundary=xyz`.
std::string_view HeaderParam(std::string_view header, std::string_view key) {
  // Stays empty when the key is absent, so callers can't tell that from an empty value.
  std::string_view found;
  strings::ForEachKeyValue(header, ';', [&](std::string_view k, std::string_view v) {
    if (!strings::EqualFold(k, key)) return true;
    found = v;
    return false;
  });
  return found;
}

// Appends the parts that are plain form values to out. Pairs found before an error stay there, so
// the caller must drop the list on failure, as ReadBindInput does.
Status ParseMultipart(std::string_view body, std::string_view boundary,
                      std::vector<KeyValue>* out) {
  if (boundary.empty()) return Error(code::kBadRequest, "multipart: no boundary");
  std::string delim = "--" + std::string(boundary);
  // Text before the first delimiter is skipped.
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Error(code::kBadRequest, "multipart: no parts");
  pos += delim.size();
  // Each round starts with pos just past a delimiter: "--" there ends the body, a line break
  // starts another part.
  while (true) {
    if (body.substr(pos, 2) == "--") return OkStatus();  // final delimiter
    if (body.substr(pos, 2) != "\r\n") return Error(code::kBadRequest, "multipart: malformed");
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Error(code::kBadRequest, "multipart: malformed");
    std::string_view head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, not to the value. With boundary
    // "xyz" the search is for a line break and "--xyz", 7 bytes, which is the 2 + delim.size()
    // added to pos below.
    std::size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return Error(code::kBadRequest, "multipart: unterminated");
    std::string_view value = body.substr(head_end + 4, next - head_end - 4);
    std::string_view disposition;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          strings::EqualFold(strings::Trim(line.substr(0, colon)), "Content-Disposition")) {
        disposition = line.substr(colon + 1);
      }
    }
    std::string_view name = HeaderParam(disposition, "name");
    // Uploaded files are not form values.
    if (!name.empty() && HeaderParam(disposition, "filename").empty()) {
      out->emplace_back(std::string(name), std::string(value));
    }
    pos = next + 2 + delim.size();
  }
}

// The result says whether the text was recognised, not its value: "F" returns true with *out
// false. Other text leaves *out alone.
bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

Result<BindInput> ReadBindInput(const Request& req) {
  BindInput in;
  if (req.method != "GET") {
    std::string_view ct = req.Header("Content-Type");
    std::string_view media = MediaType(ct);
    if (strings::EqualFold(media, "application/json")) {
      if (strings::Trim(req.body).empty()) {
        return Error(code::kBadRequest, "invalid request: empty JSON body");
      }
      Result<boost::json::value> v = json::ParseValue(req.body);
      if (!v.ok()) return Error(code::kBadRequest, v.error().Errmsg);
      in.is_json = true;
      in.json = std::move(*v);
      // A JSON null passes as well as an object; arrays and scalars are refused.
      if (!in.json.is_object() && !in.json.is_null()) {
        return Error(code::kBadRequest, "invalid request: JSON body is not an object");
      }
      return in;
    }
    if (strings::EqualFold(media, "application/x-www-form-urlencoded")) {
      in.form = ParseQuery(req.body);
    } else if (strings::EqualFold(media, "multipart/form-data")) {
      if (Status s = ParseMultipart(req.body, HeaderParam(ct, "boundary"), &in.form); !s.ok()) {
        return s.error();
      }
    }
  }
  // Query pairs go after body pairs, and First takes the earliest match: body "page=2" with query
  // "page=3" reads as 2. A JSON request has returned by now, so its query is not read.
  for (auto& kv : ParseQuery(req.raw_query)) in.form.push_back(std::move(kv));
  return in;
}

// The pointer refers to an element of form_ and is good only while that list is unchanged.
const std::string* FormReader::First(std::string_view key) const {
  for (const auto& [k, v] : form_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void FormReader::Fail(std::string_view key, std::string_view why) {
  // Later fields are still read after a failure, but the first message is kept.
  if (error_.empty())
    error_ = "form: cannot read \"" + std::string(key) + "\": " + std::string(why);
}

void FormReader::operator()(std::string_view key, std::int64_t& v) {
  const std::string* s = First(key);
  if (s == nullptr || s->empty()) return;
  std::string_view t = *s;
  // from_chars accepts a minus sign but no plus sign.
  if (t.front() == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks are needed: "12x" converts without an error but stops at the "x", while a number
  // out of range sets ec.
  if (ec != std::errc() || ptr != t.data() + t.size()) Fail(key, "not an integer");
}

void FormReader::operator()(std::string_view key, bool& v) {
  const std::string* s = First(key);
  if (s == nullptr || s->empty()) return;
  if (!ParseBool(*s, &v)) Fail(key, "not a boolean");
}

void FormReader::operator()(std::string_view key, std::string& v) {
  // Unlike the numeric, boolean and time overloads, an empty value counts here and replaces the
  // old text.
  if (const std::string* s = First(key)) v = *s;
}

void FormReader::operator()(std::string_view key, Time& v) {
  const std::string* s = First(key);
  if (s == nullptr || s->empty()) return;
  auto t = Time::ParseRfc3339(*s);
  if (!t) return Fail(key, "not an RFC 3339 time");
  v = *t;
}

void FormReader::operator()(std::string_view key, std::vector<std::string>& v) {
  bool any = false;
  for (const auto& [k, val] : form_) {
    if (k != key) continue;
    // The old contents go only once the key is found, so a default survives its absence; "tag=a"
    // and "tag=b" give both values in order.
    if (!any) v.clear();
    any = true;
    v.push_back(val);
  }
}

void FormReader::operator()(std::string_view key, boost::json::value& v) {
  // Form text stays a JSON string: "5" becomes the string "5", not a number.
  if (const std::string* s = First(key)) v = boost::json::string(*s);
}

Status FinishBind(Context& c, BindMode mode, Status outcome) {
  // In lenient mode the reply and the context stay untouched, so the caller can answer a failure
  // in its own way.
  if (outcome.ok() || mode == BindMode::kLenient) return outcome;
  Reply& r = c.reply();
  r.status = 400;
  r.status_fixed = true;
  r.written = true;
  c.Abort();
  return outcome;
}

namespace {
struct PagingParams {
  std::int64_t page = 0, per_page = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("page", s.page);
    v("per_page", s.per_page);
  }
};
}  // namespace

Result<PagiNator> BindPaging(Context& c) {
  PagingParams p;
  // Lenient, so that a failure leaves the reply to the caller. The detailed reason goes to the
  // log, and the caller gets a fixed message.
  if (Status s = Bind(c, p, BindMode::kLenient); !s.ok()) {
    LOG(ERROR) << "paginator binding error: " << s.error().Errmsg;
    return Error(code::kBadRequest, "分页参数错误");
  }
  return PagiNator::Make(p.page, p.per_page);
}

}  // namespace korva::web
