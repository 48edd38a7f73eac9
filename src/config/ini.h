// A small INI document that reads the common conventions and rewrites single
// keys while keeping everything else (other keys, order, comments) as it was.
//
// Reading: "[section]" starts a section; "key = value" lines with blanks
// trimmed; lines starting with '#' or ';' are comments; an unquoted value
// ends at the first '#' or ';'; a value wrapped in double quotes, single
// quotes or backquotes loses them; a line ending in a backslash continues
// on the next line. Keys before the first section belong to section "".
// Names are case-sensitive; the last of repeated keys wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korva::ini {

class Document {
 public:
  // A malformed document (a line that is none of the above, an unclosed
  // section name) gives an error naming the line.
  static Result<Document> Parse(std::string_view text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  bool HasSection(std::string_view section) const;

  // Sets one key, creating the section and the key when missing. A value
  // with a line break can't be stored and is refused.
  Status Set(std::string_view section, std::string_view key, std::string_view value);

  std::string Serialize() const;

  // The value as written to the file: quoted when it would not read back
  // unchanged otherwise.
  static std::string QuoteValue(std::string_view value);

 private:
  struct Line {
    std::string text;     // raw text, continuation lines included
    std::string section;  // section the line belongs to
    std::string key;      // for key lines
    std::string value;    // for key lines, after unquoting
    enum Kind { kOther, kSection, kKey } kind = kOther;
  };

  const Line* FindKey(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  bool bom_ = false;  // the text began with a UTF-8 byte order mark
  bool trailing_newline_ = true;
};

}  // namespace korva::ini
