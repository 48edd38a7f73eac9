// The pattern of one path and the reader of "find --json" output.
#include "restic/find.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korva::restic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Seen {
  std::string snapshot, path, type;
  std::uint64_t size = 0;
  std::string mtime;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.snapshot << " " << s.path << " " << s.type << " " << s.size << " " << s.mtime;
  }
};

// Reads `output` fed `step` bytes at a time (0: whole), wanting `path`.
std::vector<Seen> Read(const std::string& output, const std::string& path, Status* status,
                       std::size_t step = 0, std::uint64_t* passed = nullptr) {
  std::vector<Seen> out;
  FindReader reader([&path](std::string_view p) { return p == path; },
                    [&out](const FindMatch& m) {
                      out.push_back(Seen{std::string(m.snapshot), std::string(m.path),
                                         std::string(m.type), m.size, std::string(m.mtime)});
                    });
  if (step == 0) step = output.size() + 1;
  for (std::size_t i = 0; i < output.size(); i += step) reader.Feed(output.substr(i, step));
  *status = reader.Finish();
  if (passed != nullptr) *passed = reader.passed();
  return out;
}

TEST(FindPatternTest, EscapesGlobCharacters) {
  EXPECT_EQ(FindPattern("/home/a b/c.txt"), "/home/a b/c.txt");
  EXPECT_EQ(FindPattern(R"(/x/w*e?[1]\z)"), R"(/x/w\*e\?\[1\]\\z)");
}

// Two snapshots as restic 0.14 prints them: the directory /d matched too,
// and brought its entries along; members the reader doesn't know are
// skipped, nested ones included; "snapshot" may come before or after.
constexpr char kTwoSnapshots[] =
    R"([{"matches":[{"path":"/d","type":"dir","mode":2147484141,"mtime":"2024-01-01T00:00:00Z"},)"
    R"({"path":"/d/f[1].txt","permissions":"-rw-r--r--","type":"file","mode":420,)"
    R"("mtime":"2024-03-05T17:04:09.123456789+08:00","xattrs":{"a":[1,{"b":null}]},"size":12,"links":1},)"
    R"({"path":"/d/f[1].txt/deeper","type":"file","size":1}],"hits":3,"snapshot":"aaaa1111"},)"
    R"({"snapshot":"bbbb2222","hits":1,"matches":[{"path":"/d/f[1].txt","type":"file",)"
    R"("size":18446744073709551615,"mtime":null}]},)"
    R"({"matches":[],"hits":0,"snapshot":"cccc3333"}])"
    "\n";

TEST(FindReaderTest, KeepsOnlyWantedMatchesInAnyPieces) {
  const std::vector<Seen> want = {
      {"aaaa1111", "/d/f[1].txt", "file", 12, "2024-03-05T17:04:09.123456789+08:00"},
      {"bbbb2222", "/d/f[1].txt", "file", 18446744073709551615u, ""},
  };
  for (std::size_t step : {0, 1, 7}) {
    Status st;
    std::uint64_t passed = 0;
    EXPECT_EQ(Read(kTwoSnapshots, "/d/f[1].txt", &st, step, &passed), want) << "step " << step;
    EXPECT_TRUE(st.ok()) << st.error().Errmsg;
    EXPECT_EQ(passed, 2u);  // the directory and the entry beneath the file
  }
  Status st;
  EXPECT_THAT(Read(kTwoSnapshots, "/d", &st),
              ElementsAre(Seen{"aaaa1111", "/d", "dir", 0, "2024-01-01T00:00:00Z"}));
}

TEST(FindReaderTest, OutputRules) {
  const std::string long_path = "/" + std::string(kMaxFindText + 1, 'x');
  struct Case {
    std::string output, path;
    bool ok;
    std::size_t matches;  // when ok
  } cases[] = {
      {"[]\n", "/a", true, 0},
      {R"([{"matches":null,"snapshot":"ab"}])", "/a", true, 0},
      {R"([{"matches":[{"path":"/a\u00e9"}],"snapshot":"ab"}])", "/a\xc3\xa9", true, 1},
      // A path too long to read is no match, not a failure.
      {R"([{"matches":[{"path":")" + long_path + R"("}],"snapshot":"ab"}])", long_path, true, 0},
      {"", "/a", false, 0},
      {"Ignoring \"x\"\n[]", "/a", false, 0},
      {R"([{"matches":[{"path":"/a"}],"snapshot":"ab"})", "/a", false, 0},  // cut short
      {R"([{"matches":[{"path":"/a"}],"snapshot":"ab"}] [])", "/a", false, 0},
      {R"({"matches":[]})", "/a", false, 0},
      {R"([{"matches":[{"path":"/a","size":-1}],"snapshot":"ab"}])", "/a", false, 0},
      {R"([{"matches":[{"path":7}],"snapshot":"ab"}])", "/a", false, 0},
      {R"([{"matches":{"path":"/a"},"snapshot":"ab"}])", "/a", false, 0},
      {R"([{"matches":[],"snapshot":["ab"]}])", "/a", false, 0},
      {R"([["ab"]])", "/a", false, 0},
  };
  for (const Case& c : cases) {
    Status st;
    std::vector<Seen> seen = Read(c.output, c.path, &st);
    EXPECT_EQ(st.ok(), c.ok) << c.output.substr(0, 80);
    // After a failure the caller drops what it saw.
    if (c.ok) {
      EXPECT_EQ(seen.size(), c.matches) << c.output.substr(0, 80);
    }
  }
}

TEST(FindReaderTest, NothingAfterAFailure) {
  std::vector<std::string> seen;
  FindReader reader([](std::string_view) { return true; },
                    [&seen](const FindMatch& m) { seen.emplace_back(m.path); });
  reader.Feed(R"([{"matches":[{"path":7}],"snapshot":"ab"},)");
  reader.Feed(R"({"matches":[{"path":"/b"}],"snapshot":"cd"}])");
  EXPECT_FALSE(reader.Finish().ok());
  EXPECT_THAT(seen, IsEmpty());
}

// Standard error of "find" as restic 0.14 writes it, in any pieces: only
// the snapshots it couldn't load are named.
TEST(FindErrorReaderTest, NamesTheSnapshotsNotLoaded) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string err =
      "Load(<data/29013b0e53>, 248, 399) returned error, retrying after 552.330144ms: open "
      "/r/data/29/29013b0e53: no such file or directory\n"
      "Ignoring \"deadbeef\": no matching ID found for prefix \"deadbeef\"\n"
      "Ignoring \"" +
      a +
      "\", could not load snapshot: load <snapshot/aaaaaaaaaa>: invalid data returned\r\n"
      "Ignoring \"not an id\", could not load snapshot: x\n"
      "Ignoring \"" +
      b + "\", could not load snapshot: ciphertext verification failed";
  for (std::size_t step : {err.size(), std::size_t{1}, std::size_t{13}}) {
    std::vector<std::string> ids;
    FindErrorReader reader([&ids](std::string_view id) { ids.emplace_back(id); });
    for (std::size_t i = 0; i < err.size(); i += step) reader.Feed(err.substr(i, step));
    EXPECT_THAT(ids, ElementsAre(a)) << "step " << step;  // the last line waits for its end
    reader.Finish();
    EXPECT_THAT(ids, ElementsAre(a, b)) << "step " << step;
  }
}

}  // namespace
}  // namespace korva::restic
