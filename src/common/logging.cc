/*
 * Sets up glog and hides secrets before text reaches a log line. MaskJsonFields parses the text,
 * lets MaskValue change the tree in place and serializes it again, so the input's own spacing
 * isn't kept. Exit depends on Flush because it ends the process without the usual clean-up.
 */
#include "common/logging.h"

#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <string_view>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "common/strings.h"

namespace korva::logging {
namespace {

void Prefix(std::ostream& s, const google::LogMessageInfo& l, void*) {
  std::string_view file = l.filename;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // The month counts from 0, so December (11) prints as 12. setw lasts for one item and has to be
  // repeated, while setfill stays until it is changed.
  s << l.severity[0] << std::setfill('0') << std::setw(2) << 1 + l.time.month() << std::setw(2)
    << l.time.day() << ' ' << std::setw(2) << l.time.hour() << ':' << std::setw(2) << l.time.min()
    << ':' << std::setw(2) << l.time.sec() << '.' << std::setw(6) << l.time.usec() << ' '
    << std::setfill(' ') << std::setw(7) << ::getpid() << ' ' << file << ':' << l.line_number
    << ']';
}

void MaskValue(boost::json::value& v, std::initializer_list<std::string_view> names) {
  if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      bool secret = false;
      for (std::string_view n : names) {
        if (strings::EqualFold(std::string_view(kv.key()), n)) secret = true;
      }
      // A named member is replaced whole, be it a string, number, object or array; null stays. The
      // fixed argument yields the asterisks even for an empty string.
      if (secret && !kv.value().is_null()) {
        kv.value() = Mask("x");
      } else {
        MaskValue(kv.value(), names);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) MaskValue(e, names);
  }
}

}  // namespace

void Init(const char* argv0) {
  // Every line reaches its file at once: an operator tails the log, and a
  // killed agent loses nothing it said.
  FLAGS_logbuflevel = -1;
  // Log files live in a shared temporary directory by default.
  FLAGS_logfile_mode = 0600;
  google::InitGoogleLogging(argv0, &Prefix, nullptr);
}

void Flush() {
  google::FlushLogFiles(google::GLOG_INFO);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void Exit(int status) {
  // _exit runs no atexit handlers or static destructors, so output still buffered would be lost
  // without this.
  Flush();
  ::_exit(status);
}

std::string Mask(std::string_view secret) {
  return secret.empty() ? std::string() : std::string("******");
}

std::string MaskJsonFields(std::string_view json_text,
                           std::initializer_list<std::string_view> names) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json_text, ec);
  if (ec) {
    // Without a parse the value can't be located, so one name found anywhere hides the whole text.
    for (std::string_view n : names) {
      if (strings::ContainsFold(json_text, n)) return Mask(json_text);
    }
    return std::string(json_text);
  }
  MaskValue(v, names);
  return boost::json::serialize(v);
}

}  // namespace korva::logging
