/*
 * Exercises the INI document class from literal text: Parse builds a document, Get looks up a
 * value by section and key, Set changes one, and Serialize gives the text back. Parse hands back a
 * result that has to be checked with ok() before the document is used. The tests that change a
 * document parse the serialized text again, so writing and reading are checked against each other.
 * Each test builds its own documents and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "config/ini.h"

namespace korva::ini {
namespace {

TEST(IniTest, ReadsCommonConventions) {
  // An unquoted semicolon starts a comment even with no space before it, so "a;b" reads as "a";
  // quotes keep both comment characters and outer spaces. For "long", the backslash, line break
  // and indentation leave one space: "first second". The last section ends its lines with CRLF,
  // and no carriage return may reach the name or the value.
  auto doc = Document::Parse(
      "top = level\n"
      "# comment\n; other comment\n"
      "[http]\n"
      "  listen =  127.0.0.1:8080  \n"
      "env = pro # trailing comment\n"
      "semi = a;b\n"
      "dq = \"has # hash; and semi\"\n"
      "sq = ' padded '\n"
      "bq = `back`\n"
      "empty =\n"
      "long = first \\\n"
      "  second\n"
      "dup = 1\n"
      "dup = 2\n"
      "[Other]\r\n"
      "Key = Value\r\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Errmsg;
  // An empty section name reaches the keys that stand before the first header.
  struct Case {
    const char *section, *key, *want;
  } cases[] = {
      {"", "top", "level"},
      {"http", "listen", "127.0.0.1:8080"},
      {"http", "env", "pro"},
      {"http", "semi", "a"},
      {"http", "dq", "has # hash; and semi"},
      {"http", "sq", " padded "},
      {"http", "bq", "back"},
      {"http", "empty", ""},
      {"http", "long", "first second"},
      {"http", "dup", "2"},
      {"Other", "Key", "Value"},
  };
  for (const Case& c : cases) {
    auto v = doc->Get(c.section, c.key);
    ASSERT_TRUE(v) << c.section << "/" << c.key;
    EXPECT_EQ(*v, c.want) << c.section << "/" << c.key;
  }
  EXPECT_FALSE(doc->Get("other", "Key"));  // names are case-sensitive
  EXPECT_FALSE(doc->Get("http", "missing"));
}

TEST(IniTest, MalformedDocuments) {
  // In order: a header without its closing bracket, a line with no equals sign, and an empty key.
  // Each one fails the whole parse.
  for (const char* text : {"[http\nlisten=1\n", "[http]\njust a line\n", "[http]\n= value\n"}) {
    EXPECT_FALSE(Document::Parse(text).ok()) << text;
  }
}

TEST(IniTest, SetKeepsEverythingElse) {
  const std::string original =
      "; header comment\n"
      "[http]\n"
      "listen = 127.0.0.1:8080 ; inline\n"
      "\n"
      "[token]\n"
      "# the device token\n"
      "token = old\n"
      "[repo]\n"
      "password = p\n";
  auto doc = Document::Parse(original);
  ASSERT_TRUE(doc.ok());
  // Written bare, the value would read back as "new", because # starts a comment, so Set has to
  // add quotes.
  ASSERT_TRUE(doc->Set("token", "token", "new#value").ok());
  // A new key goes at the end of its existing section, ahead of [repo]. A section that doesn't
  // exist yet, like [device] below, is appended after a blank line.
  ASSERT_TRUE(doc->Set("token", "expire", "2024-03-05 17:04:09 +0800").ok());
  ASSERT_TRUE(doc->Set("device", "device-uuid", "u-1").ok());
  ASSERT_TRUE(doc->Set("repo", "password", "").ok());
  EXPECT_EQ(doc->Serialize(),
            "; header comment\n"
            "[http]\n"
            "listen = 127.0.0.1:8080 ; inline\n"
            "\n"
            "[token]\n"
            "# the device token\n"
            "token = \"new#value\"\n"
            "expire = 2024-03-05 17:04:09 +0800\n"
            "[repo]\n"
            "password = \n"
            "\n"
            "[device]\n"
            "device-uuid = u-1\n");
  auto again = Document::Parse(doc->Serialize());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->Get("token", "token"), "new#value");
  EXPECT_EQ(*again->Get("repo", "password"), "");
}

// A byte order mark is skipped when reading and kept when writing, so the
// first line reads the same after a rewrite, even one that itself begins
// with the mark's bytes.
TEST(IniTest, RewriteKeepsTheByteOrderMark) {
  // In the second text only the first mark is skipped; the second one belongs to the key's name.
  // The character after \xBF must not be a hex digit, or the compiler would take it into the
  // escape.
  for (std::string text : {"\xEF\xBB\xBF[http]\nlisten = a\n",
                           "\xEF\xBB\xBF\xEF\xBB\xBFk = v\n[http]\nlisten = a\n"}) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(doc->Set("token", "token", "t").ok());
    std::string written = doc->Serialize();
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(written.rfind(text, 0), 0u) << written;
    auto again = Document::Parse(written);
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(again->Get("http", "listen"), "a");
    EXPECT_EQ(again->Get("token", "token"), "t");
  }
}

// A backslash at the very end continues nothing; a key written after that
// line must not become its continuation.
TEST(IniTest, KeyAddedAfterAFinalBackslashStaysAKey) {
  for (std::string text : {"[token]\nk = x\\", "[token]\n# note \\\r\n", "[token]\nk = \"q\" \\"}) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.ok());
    // Taken before the changes and compared as an optional: the second text has no k, and it must
    // still have none afterwards.
    std::optional<std::string> k = doc->Get("token", "k");
    ASSERT_TRUE(doc->Set("token", "token", "t").ok());
    ASSERT_TRUE(doc->Set("device", "device-uuid", "u").ok());
    auto again = Document::Parse(doc->Serialize());
    ASSERT_TRUE(again.ok()) << doc->Serialize();
    EXPECT_EQ(again->Get("token", "k"), k) << doc->Serialize();
    EXPECT_EQ(again->Get("token", "token"), "t") << doc->Serialize();
    EXPECT_EQ(again->Get("device", "device-uuid"), "u") << doc->Serialize();
  }
}

TEST(IniTest, ValuesReadBackUnchanged) {
  for (std::string value : {"plain", " lead", "trail ", "a;b", "#x", "say \"hi\"", "it's", "`tick`",
                            "back\\slash\\", "\"'` all three"}) {
    auto doc = Document::Parse("");
    ASSERT_TRUE(doc.ok());
    // Set chooses the quoting. A value that holds all three quote characters leaves none to wrap
    // it in, so Set reports an error.
    Status s = doc->Set("s", "k", value);
    if (!s.ok()) {
      EXPECT_EQ(value, "\"'` all three");  // only this one can't be written
      continue;
    }
    auto back = Document::Parse(doc->Serialize());
    ASSERT_TRUE(back.ok()) << value;
    EXPECT_EQ(*back->Get("s", "k"), value);
  }
  auto doc = Document::Parse("");
  EXPECT_FALSE(doc->Set("s", "k", "two\nlines").ok());
}

}  // namespace
}  // namespace korva::ini
