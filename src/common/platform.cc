/*
 * Works out the host's distribution, family, version and name. GetPlatformInfo reads the
 * os-release file into a map, lower-cases the id and passes it with ID_LIKE to PlatformFamily,
 * which looks them up in one fixed table of lower-case ids. PlatformFamily changes no case itself,
 * so its callers must pass lower-case text.
 */
#include "common/platform.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <glog/logging.h>

#include "common/strings.h"

namespace korva {
namespace {

std::string Unquote(std::string v) {
  // The size test keeps a lone quote, which is both front and back, from being cut. Text whose two
  // ends differ stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

const std::map<std::string, std::string>& Families() {
  static const std::map<std::string, std::string> families = {
      {"debian", "debian"},
      {"ubuntu", "debian"},
      {"linuxmint", "debian"},
      {"raspbian", "debian"},
      {"kali", "debian"},
      {"deepin", "debian"},
      {"uos", "debian"},
      {"kylin", "debian"},
      {"pop", "debian"},
      {"elementary", "debian"},
      {"rhel", "rhel"},
      {"centos", "rhel"},
      {"fedora", "fedora"},
      {"amzn", "rhel"},
      {"ol", "rhel"},
      {"oracle", "rhel"},
      {"scientific", "rhel"},
      {"rocky", "rhel"},
      {"almalinux", "rhel"},
      {"cloudlinux", "rhel"},
      {"xenserver", "rhel"},
      {"anolis", "rhel"},
      {"openeuler", "rhel"},
      {"euleros", "rhel"},
      {"suse", "suse"},
      {"sles", "suse"},
      {"opensuse", "suse"},
      {"opensuse-leap", "suse"},
      {"opensuse-tumbleweed", "suse"},
      {"gentoo", "gentoo"},
      {"arch", "arch"},
      {"manjaro", "arch"},
      {"endeavouros", "arch"},
      {"alpine", "alpine"},
      {"coreos", "coreos"},
      {"slackware", "slackware"},
      {"nixos", "nixos"},
  };
  return families;
}

}  // namespace

std::string PlatformFamily(const std::string& id, const std::string& id_like) {
  const auto& families = Families();
  if (auto it = families.find(id); it != families.end()) return it->second;
  // ID_LIKE lists related ids separated by spaces, and the first known one wins: for an unknown
  // id, "foo rhel fedora" gives "rhel". With no match the id is its own family.
  std::istringstream likes(id_like);
  for (std::string like; likes >> like;) {
    if (auto it = families.find(like); it != families.end()) return it->second;
  }
  return id;
}

PlatformInfo GetPlatformInfo(const std::string& os_release_path) {
  PlatformInfo info;
  std::ifstream in(os_release_path);
  std::map<std::string, std::string> values;
  std::string line;
  while (in && std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    values[std::string(strings::Trim(std::string_view(line).substr(0, eq)))] =
        Unquote(std::string(strings::Trim(std::string_view(line).substr(eq + 1))));
  }
  // A complete read ends with eof set; a file that couldn't be opened skips the loop and leaves it
  // clear. A missing ID counts as a failure too.
  if (!in.eof() || values["ID"].empty()) {
    LOG(ERROR) << "fail to query platform information: cannot read " << os_release_path;
    return PlatformInfo{"unknown", "unknown", "unknown", "unknown"};
  }
  info.OsPlatform = strings::ToLower(values["ID"]);
  info.OsFamily = PlatformFamily(info.OsPlatform, strings::ToLower(values["ID_LIKE"]));
  info.OsVersion = values["VERSION_ID"];
  // One byte less than the array holds is offered, so the name stays zero-terminated even when
  // cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) info.Hostname = host;
  return info;
}

}  // namespace korva
