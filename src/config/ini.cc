/*
 * Splits INI text into logical lines, each stored with its raw text and the section, key and value
 * read from it, and joins the raw texts again on output. Lookups and edits walk this one list and
 * compare the stored names; an edit swaps or inserts an entry, so its neighbours keep their
 * spelling. Parse joins continuations before it classifies a line, and Set must write what
 * ParseValue will read back, so a change to the reading rules has to be made on both sides.
 */
#include "config/ini.h"

#include "common/strings.h"

namespace korva::ini {
namespace {

using strings::Trim;

// A quoted value ends at the next mark of the same kind and what follows is dropped: "a#b" ; note
// gives a#b. There are no escapes. An opening mark without a partner is ordinary text and takes
// the unquoted path.
std::string ParseValue(std::string_view raw) {
  raw = Trim(raw);
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'' || raw[0] == '`')) {
    size_t close = raw.find(raw[0], 1);
    if (close != std::string_view::npos) {
      return std::string(raw.substr(1, close - 1));
    }
  }
  size_t comment = raw.find_first_of("#;");
  if (comment != std::string_view::npos) raw = raw.substr(0, comment);
  return std::string(Trim(raw));
}

// True when the last physical line of `text` ends in a backslash, which
// continues a line on the next.
bool EndsInBackslash(std::string_view text) {
  size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  return strings::TrimRight(last).ends_with('\\');
}

}  // namespace

Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  doc.bom_ = text.starts_with("\xEF\xBB\xBF");
  if (doc.bom_) text.remove_prefix(3);
  doc.trailing_newline_ = text.empty() || text.back() == '\n';
  std::string section;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    // Gather one logical line, following backslash continuations.
    std::string raw, logical;
    int first_line = line_no + 1;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view physical =
          text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      ++line_no;
      if (!raw.empty()) raw += '\n';
      raw += physical;
      std::string_view content = physical;
      if (content.ends_with('\r')) content.remove_suffix(1);
      std::string_view trimmed_end = strings::TrimRight(content);
      // A backslash on the very last line has nothing to join and stays in the text. Elsewhere it
      // is cut off: "k = a \" followed by "  b" becomes "k = a b".
      if (trimmed_end.ends_with('\\') && pos < text.size()) {
        std::string_view part = trimmed_end.substr(0, trimmed_end.size() - 1);
        logical += logical.empty() ? part : strings::TrimLeft(part);
        continue;
      }
      // A continued line joins without its leading blanks.
      logical += logical.empty() ? content : strings::TrimLeft(content);
      break;
    }

    Line line;
    line.text = std::move(raw);
    std::string_view t = Trim(logical);
    // Joining came first, so a comment ending in a backslash takes the next line into the comment
    // too.
    if (t.empty() || t[0] == '#' || t[0] == ';') {
      line.section = section;
    } else if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string_view::npos) {
        return Error(code::kInternal, "line " + std::to_string(first_line) + ": unclosed section");
      }
      section = std::string(Trim(t.substr(1, close - 1)));
      line.kind = Line::kSection;
      line.section = section;
    } else {
      size_t eq = t.find('=');
      if (eq == std::string_view::npos || Trim(t.substr(0, eq)).empty()) {
        return Error(code::kInternal,
                     "line " + std::to_string(first_line) + ": key-value delimiter not found");
      }
      line.kind = Line::kKey;
      line.section = section;
      line.key = std::string(Trim(t.substr(0, eq)));
      line.value = ParseValue(t.substr(eq + 1));
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

const Document::Line* Document::FindKey(std::string_view section, std::string_view key) const {
  const Line* found = nullptr;
  for (const Line& l : lines_) {
    if (l.kind == Line::kKey && l.section == section && l.key == key) found = &l;
  }
  return found;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  const Line* l = FindKey(section, key);
  if (l == nullptr) return std::nullopt;
  return l->value;
}

bool Document::HasSection(std::string_view section) const {
  for (const Line& l : lines_) {
    // Section "" needs no header, so any line ahead of the first one is proof of it, even a blank.
    if (l.section == section && (l.kind == Line::kSection || section.empty())) {
      return true;
    }
  }
  return false;
}

std::string Document::QuoteValue(std::string_view value) {
  // The backslash is in the set because a bare one at the end would join the next line; inside
  // quotes the line ends in the mark instead.
  bool plain = value.find_first_of("#;\\\"'`") == std::string_view::npos && Trim(value) == value;
  if (plain) return std::string(value);
  for (char q : {'"', '`', '\''}) {
    if (value.find(q) == std::string_view::npos) {
      return std::string(1, q) + std::string(value) + q;
    }
  }
  return std::string(value);  // unreachable for values the agent writes
}

Status Document::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return FromError("ini: a value can't hold a line break");
  }
  std::string written = QuoteValue(value);
  // Checked before lines_ is touched, so a refused value leaves the document as it was. It catches
  // text with all three quote marks and a '#', which QuoteValue returns bare.
  if (ParseValue(written) != value) {
    return FromError("ini: the value can't be written so that it reads back");
  }
  Line line;
  line.kind = Line::kKey;
  line.section = std::string(section);
  line.key = std::string(key);
  line.value = std::string(value);
  line.text = line.key + " = " + written;

  // Replace the line that gives the key its value.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // Searching from the end finds the same duplicate as FindKey; changing an earlier one would
    // have no effect on reads.
    if (it->kind == Line::kKey && it->section == section && it->key == key) {
      *it = std::move(line);
      return OkStatus();
    }
  }
  // New key: after the last key of the section, else after its header.
  size_t insert_at = lines_.size();
  bool found = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].section != section) continue;
    // Comments and blanks don't move the insertion point, so a new key lands ahead of the
    // section's trailing ones: with [a], x = 1, a blank and [b], a key for a goes in at index 2.
    if (lines_[i].kind == Line::kKey || lines_[i].kind == Line::kSection) {
      insert_at = i + 1;
      found = true;
    }
  }
  // With no key yet in section "", the top is the one place sure to precede every header.
  if (!found && section.empty()) {
    insert_at = 0;
    found = true;
  }
  if (!found) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) {
      lines_.push_back(Line{"", std::string(section), "", "", Line::kOther});
    }
    lines_.push_back(
        Line{"[" + std::string(section) + "]", std::string(section), "", "", Line::kSection});
    insert_at = lines_.size();
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(line));
  return OkStatus();
}

std::string Document::Serialize() const {
  // The mark goes back too: dropped, the next reading would take bytes of
  // the first line for one.
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& text = lines_[i].text;
    out += text;
    if (i + 1 < lines_.size() && EndsInBackslash(text)) {
      // The line ended the text, so its backslash continued nothing; with
      // a line after it now it would swallow that line. A comment mark
      // after it keeps both as they read.
      out.insert(text.ends_with('\r') ? out.size() - 1 : out.size(), " #");
    }
    if (i + 1 < lines_.size() || trailing_newline_) out += '\n';
  }
  return out;
}

}  // namespace korva::ini
