/*
 * Checks autostart entries from text to disk: quoting a command line, building the desktop entry
 * around it, picking the directory from the environment, and switching an entry on and off. The
 * on/off test passes a temporary directory explicitly, so it depends on no environment variable.
 * The directory test changes process-wide variables and restores them at its end.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/autostart.h"
#include "support/temp_dir.h"

namespace korva::autostart {
namespace {

TEST(QuoteExecTest, EscapesLikeAQuotedString) {
  struct Case {
    std::vector<std::string> exec;
    const char* want;
  } cases[] = {
      {{"/opt/agent/korvanest"}, R"("/opt/agent/korvanest")"},
      {{"/a b/x", "-v"}, R"("/a b/x" "-v")"},
      {{"/q\"uote\\d"}, R"("/q\"uote\\d")"},
      {{"\a\b\f\n\r\t\v"}, R"("\a\b\f\n\r\t\v")"},
      {{"\x01\x7f"}, R"("\x01\x7f")"},
      {{"/备份/服务"}, "\"/备份/服务\""},
      {{"bad\xff"}, R"("bad\xff")"},
      {{"\xc2\xa0nbsp\xe2\x80\x8b"}, R"("\u00a0nbsp\u200b")"},
      {{"\xf3\xa0\x80\x81"}, R"("\U000e0001")"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteExec(c.exec), c.want);
}

TEST(AutostartTest, EntryContent) {
  App app{"korvanest", {"/opt/agent/korvanest"}, "备份服务", "/opt/agent/static/stop.ico"};
  EXPECT_EQ(EntryContent(app),
            "[Desktop Entry]\nType=Application\nName=备份服务\n"
            "Exec=\"/opt/agent/korvanest\"\nIcon=/opt/agent/static/stop.ico\n"
            "X-GNOME-Autostart-enabled=true\n");
  app.Icon.clear();
  EXPECT_EQ(EntryContent(app),
            "[Desktop Entry]\nType=Application\nName=备份服务\n"
            "Exec=\"/opt/agent/korvanest\"\nX-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartTest, DirectoryFromEnvironment) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  const char* old_home = getenv("HOME");
  // Copied because a later setenv may invalidate the pointers getenv returned.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(AutostartDir(), "/tmp/xdg/autostart");
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(AutostartDir(), "/home/u/.config/autostart");
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartDir(), ".config/autostart");
  // Both variables are unset here, so one that was absent before the test needs no restoring.
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(AutostartTest, EnableCreatesDirectoriesAndAnythingThereCountsAsEnabled) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("home/.config/autostart");
  App app{"korvanest", {"/opt/agent/korvanest"}, "备份服务", ""};
  EXPECT_FALSE(IsEnabled(app, dir));
  ASSERT_TRUE(Enable(app, dir).ok());
  EXPECT_TRUE(IsEnabled(app, dir));
  EXPECT_EQ(testing::ReadFile(dir + "/korvanest.desktop"), EntryContent(app));
  ASSERT_TRUE(Disable(app, dir).ok());
  EXPECT_FALSE(IsEnabled(app, dir));
  // The entry is already gone, so a second Disable reports an error.
  EXPECT_FALSE(Disable(app, dir).ok());

  // IsEnabled doesn't insist on a regular file: a directory of that name also counts.
  std::filesystem::create_directories(dir + "/korvanest.desktop");
  EXPECT_TRUE(IsEnabled(app, dir));

  // A parent that is a file makes Enable fail with an error.
  tmp.Write("file", "x");
  EXPECT_FALSE(Enable(app, tmp.Join("file/autostart")).ok());
}

}  // namespace
}  // namespace korva::autostart
