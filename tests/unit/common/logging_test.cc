/*
 * Checks that secrets are hidden in text meant for the log while the fields around them stay
 * readable. Mask works on a single value, and MaskJsonFields works on a whole text with a list of
 * field names.
 */
#include <gtest/gtest.h>

#include "common/logging.h"

namespace korva::logging {
namespace {

TEST(MaskTest, SecretsNeverShow) {
  EXPECT_EQ(Mask(""), "");
  EXPECT_EQ(Mask("hunter2").find("hunter2"), std::string::npos);

  // Names match whatever their case and at any depth, through objects and arrays alike. They match
  // as a whole, so password_hint is left alone although it contains a listed name.
  std::string masked =
      MaskJsonFields(R"({"username":"u","Password":"hunter2","nested":{"pwd":"s3cret","keep":1},)"
                     R"("list":[{"password":"deep"}],"password_hint":"ok"})",
                     {"password", "pwd"});
  for (const char* secret : {"hunter2", "s3cret", "deep"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find(R"("username":"u")"), std::string::npos);
  EXPECT_NE(masked.find(R"("password_hint":"ok")"), std::string::npos);
  EXPECT_NE(masked.find(R"("keep":1)"), std::string::npos);

  // Text that isn't JSON is masked whole when it names a secret field.
  EXPECT_EQ(MaskJsonFields("password=hunter2&x=1", {"password"}).find("hunter2"),
            std::string::npos);
  // Text that is neither JSON nor mentions a listed name comes back unchanged.
  EXPECT_EQ(MaskJsonFields("plain text", {"password"}), "plain text");
}

}  // namespace
}  // namespace korva::logging
