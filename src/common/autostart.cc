/*
 * Writes, checks and removes the small desktop entry file that makes a program start with the
 * user's desktop session. EntryPath derives the file's place from a directory and the app's name,
 * and the check, the write and the removal go through it, so equal arguments mean the same file.
 * That file is the state: between calls the code remembers nothing but the default directory.
 * Enable writes the text built by EntryContent, in which the command line has passed through
 * Quote.
 */
#include "common/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korva::autostart {
namespace {

namespace fs = std::filesystem;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// byte starts no valid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t r, min;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // min is the smallest value that needs a sequence of this length; the last check uses it to
    // refuse longer spellings of smaller values.
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, which would otherwise read past the end when the text stops
  // inside a sequence.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3f);
  }
  // Refuses overlong forms, values beyond Unicode and surrogate halves. The bytes C0 AF, for
  // example, give r = 0x2f, which is below min = 0x80, so they don't pass for a slash.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *out = r;
  return n;
}

// Works by exclusion: control characters, blanks other than the plain space, invisible formatting
// characters and private use areas are listed, and whatever isn't listed counts as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0xa0)) return false;
  if (r == 0xad || (r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f ||
      r == 0x1680 || r == 0x180e || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || (r >= 0xe000 && r <= 0xf8ff) || r == 0xfeff ||
      (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff ||
      (r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000) {
    return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first and zero filled: 0xa0 with 4 digits gives 00a0.
void AppendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 15]);
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Only the one bad byte is escaped, so a valid character right behind it is still decoded: FF
    // 41 becomes \xffA.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A variable that is set but empty counts as unset.
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "") / ".config";
  }
  return (base / "autostart").string();
}

const std::string& autostartDir() {
  static const std::string dir = AutostartDir();
  return dir;
}

std::string EntryPath(const App& app, const std::string& dir) {
  return (fs::path(dir) / (app.Name + ".desktop")).string();
}

std::string QuoteExec(const std::vector<std::string>& exec) {
  std::string out;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(exec[i]);
  }
  return out;
}

std::string EntryContent(const App& app) {
  std::string out = "[Desktop Entry]\nType=Application\nName=" + app.DisplayName +
                    "\nExec=" + QuoteExec(app.Exec) + "\n";
  if (!app.Icon.empty()) out += "Icon=" + app.Icon + "\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool IsEnabled(const App& app, const std::string& dir) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link counts as present. A lookup that fails
  // for another reason, such as a denied permission, reads as not enabled.
  return fs::symlink_status(EntryPath(app, dir), ec).type() != fs::file_type::not_found && !ec;
}

Status Enable(const App& app, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Tests ec and not the return value, which is also false when the directory already exists.
  if (ec) return FromError("mkdir " + dir + ": " + ec.message());
  std::string path = EntryPath(app, dir);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return FromError("open " + path + ": " + std::strerror(errno));
  out << EntryContent(app);
  // Closing flushes the buffer, so a full disk shows up in the next check; left to the destructor,
  // the failure would go unnoticed.
  out.close();
  if (!out) return FromError("write " + path + ": " + std::strerror(errno));
  return OkStatus();
}

Status Disable(const App& app, const std::string& dir) {
  std::error_code ec;
  std::string path = EntryPath(app, dir);
  // remove returns false without setting ec when there was nothing to remove. That case is an
  // error here too, and needs a message of its own.
  if (!fs::remove(path, ec) || ec) {
    return FromError("remove " + path + ": " +
                     (ec ? ec.message() : std::string("no such file or directory")));
  }
  return OkStatus();
}

}  // namespace korva::autostart
