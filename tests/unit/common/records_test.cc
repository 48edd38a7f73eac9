/*
 * Checks how times and records are read from text and written back. Time has two text forms, RFC
 * 3339 for JSON and another for the configuration, and both keep the offset they were given.
 * json::Parse fills a record or fails with a decoding error, and json::Serialize decides field by
 * field what is written. The last tests cover values worked out from a parsed record, such as the
 * signature version and the cron text of a job.
 */
#include <gtest/gtest.h>

#include "common/records.h"

namespace korva {
namespace {

TEST(TimeTest, Rfc3339RoundTripAndZero) {
  EXPECT_EQ(Time().ToRfc3339(), "0001-01-01T00:00:00Z");
  // The instant is kept in UTC and the offset is added only for writing, so 3600 seconds move
  // midnight to 01:00.
  EXPECT_EQ((Time{Time::ZeroInstant(), 3600}).ToRfc3339(), "0001-01-01T01:00:00+01:00");
  // Zeros at the end of the fraction are dropped, so .120000 becomes .12. Small t and z are
  // accepted but written as capitals, and an offset of -00:00 is written as Z.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T17:04:09+08:00", "2024-03-05T17:04:09+08:00"},
      {"2024-03-05T09:04:09Z", "2024-03-05T09:04:09Z"},
      {"2024-03-05T09:04:09.120000Z", "2024-03-05T09:04:09.12Z"},
      {"2024-03-05t09:04:09.000000001-05:30", "2024-03-05T09:04:09.000000001-05:30"},
      {"2024-03-05T09:04:09.5-00:00", "2024-03-05T09:04:09.5Z"},
      {"0001-01-01T00:00:00z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = Time::ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->ToRfc3339(), c.out);
  }
  // Parsing is strict: no spaces around the text, no missing digits, no offset without its colon,
  // and no day, hour, second or offset that is out of range.
  for (const char* bad :
       {"", "2024-03-05", "2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T09:04:09",
        "2024-03-05T09:04:09+0800", "2024-03-05T09:04:09Zjunk", "2024-03-05T09:04:09.Z",
        "2024-03-05T09:04:60Z", "2024-3-05T09:04:09Z", " 2024-03-05T09:04:09Z",
        "2024-03-05T09:04:09Z ", "2024-03-05T09:04:09+08", "+2024-03-05T09:04:09Z",
        "-001-01-01T00:00:00Z", "2024-03-05T09:04:09+24:00"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad)) << bad;
  }
}

TEST(TimeTest, ConfigForm) {
  auto t = Time::ParseConfigForm("2024-03-05 17:04:09 +0800");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ToConfigForm(), "2024-03-05 17:04:09 +0800");
  EXPECT_EQ(t->ToRfc3339(), "2024-03-05T17:04:09+08:00");
  // Midnight at -0530 is 05:30 UTC, so this is later than the zero time although the date and
  // clock look the same.
  auto west = Time::ParseConfigForm("0001-01-01 00:00:00 -0530");
  ASSERT_TRUE(west);
  EXPECT_EQ(west->ToConfigForm(), "0001-01-01 00:00:00 -0530");
  EXPECT_EQ(west->ToRfc3339(), "0001-01-01T00:00:00-05:30");
  // The forms are not interchangeable: a valid RFC 3339 text is refused here.
  for (const char* bad :
       {"2024-03-05T17:04:09+08:00", "2024-03-05 17:04:09", "05/03/2024",
        "2024-03-05 25:04:09 +0800", "2024-03-05 17:04:60 +0800", "2024-03-05 17:04:09 +08",
        "2024-03-05 17:04:09 +08:0", " 2024-03-05 17:04:09 +0800", "2024-03-05 17:04:09 +2400"}) {
    EXPECT_FALSE(Time::ParseConfigForm(bad)) << bad;
  }
}

TEST(RecordsTest, ReadsKeysIgnoringCaseAndUnknownKeys) {
  // Keys match whatever their case, and unknown ones are skipped with all they contain. The source
  // stays as JSON text inside a string and isn't unpacked at this stage.
  auto job = json::Parse<TbBackupJob>(
      R"({"ID":7,"Job_Name":"home","is_enabled":true,"source":"[\"/a\"]",
          "version":3,"unknown":{"x":[1,2]},"created_at":"2024-03-05T09:04:09Z",
          "cron_second":null})");
  ASSERT_TRUE(job.ok()) << job.error().Errmsg;
  EXPECT_EQ(job->ID, 7);
  EXPECT_EQ(job->JobName, "home");
  EXPECT_TRUE(job->IsEnabled);
  EXPECT_EQ(job->Version, 3);
  EXPECT_EQ(job->CreatedAt.ToRfc3339(), "2024-03-05T09:04:09Z");
  // A missing key leaves the zero time, and a null, as for cron_second, leaves the empty string.
  EXPECT_TRUE(job->UpdatedAt.IsZero());
  EXPECT_EQ(job->CronSecond, "");
}

TEST(RecordsTest, WrongTypesAndMalformedJsonAreErrors) {
  // A wrong type is never converted, so "7" isn't taken for 7. 18446744073709551615 is 2^64 - 1,
  // too large for a signed 64-bit field, and text after a complete value is an error too.
  for (const char* text :
       {R"({"id":"7"})", R"({"id":1.5})", R"({"is_enabled":1})", R"({"job_name":5})",
        R"({"created_at":"yesterday"})", R"({"id":18446744073709551615})", R"([1,2])", R"({"id":)",
        "", "null x"}) {
    auto job = json::Parse<TbBackupJob>(text);
    ASSERT_FALSE(job.ok()) << text;
    EXPECT_EQ(job.error().Errcode, code::kDecode);
  }
  // An error deep inside a record or in one array element fails the whole parse.
  auto nested = json::Parse<InitDeviceData>(R"({"repo_config":{"signature_type":"2"}})");
  EXPECT_FALSE(nested.ok());
  auto roles = json::Parse<TokenData>(R"({"roles":["a",3]})");
  EXPECT_FALSE(roles.ok());
}

TEST(RecordsTest, WritesOmittedAndHiddenFields) {
  TokenData t;
  t.Token = "tok";
  std::string text = json::Serialize(t);
  // A zero id is left out, but a zero time is written in full.
  EXPECT_EQ(text.find("user_id"), std::string::npos);
  EXPECT_EQ(text.find("tenant_id"), std::string::npos);
  EXPECT_NE(text.find(R"("expire":"0001-01-01T00:00:00Z")"), std::string::npos);
  t.UserID = 5;
  EXPECT_NE(json::Serialize(t).find(R"("user_id":5)"), std::string::npos);

  TaskResult r;
  r.SessionKey = "secret-session";
  r.Status = "running";
  // The session key is kept in the record but never written, so it can't be restored from the
  // JSON.
  EXPECT_EQ(json::Serialize(r).find("secret-session"), std::string::npos);
  TbClientVersion v;
  v.IsTarVersion = true;
  EXPECT_EQ(json::Serialize(v).find("tar"), std::string::npos);

  BackupJob job;
  job.ID = 1;
  job.Status = "idle";
  auto back = json::Parse<BackupJob>(json::Serialize(job));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, 1);
  EXPECT_EQ(back->Status, "idle");

  DeviceInfo d;
  d.DeviceUUID = "u";
  d.Hostname = "h";
  // Compares the full text, so both the order of the fields and the writing of empty strings are
  // fixed here.
  EXPECT_EQ(
      json::Serialize(d),
      R"({"device_uuid":"u","hostname":"h","os_platform":"","os_family":"","os_version":""})");
}

TEST(RecordsTest, SignatureVersion) {
  // Only 2 selects S3v2; a zero or a missing type gives S3v4.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {{R"({"signature_type":2})", "S3v2"},
               {R"({"signature_type":4})", "S3v4"},
               {R"({"signature_type":0})", "S3v4"},
               {R"({})", "S3v4"}};
  for (const Case& c : cases) {
    auto r = json::Parse<ReportConfig>(c.json);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->SignatureVersion(), c.want) << c.json;
  }
}

TEST(CreateJobDetailTest, SourcesAndCron) {
  TbBackupJob job;
  job.ID = 4;
  job.Type = "file";
  job.Version = 9;
  job.Source = R"(["/data","/etc"])";
  job.ScheduleType = "cron";
  job.CronSecond = "0";
  job.CronMinute = "30";
  job.CronHour = "2";
  job.CronDay = job.CronMonth = job.CronWeek = "*";
  JobDetail d = CreateJobDetail(job);
  EXPECT_EQ(d.Source, (std::vector<std::string>{"/data", "/etc"}));
  // The order is second, minute, hour, day, month, week, so this job runs daily at 02:30:00.
  EXPECT_EQ(d.Cron, "0 30 2 * * *");
  EXPECT_EQ(d.ID, 4);
  EXPECT_EQ(d.JobType, "file");
  EXPECT_EQ(d.Version, 9);

  TbBackupJob interval;
  interval.ScheduleType = "interval";
  interval.CronInterval = "15";
  // A source that isn't a JSON array gives an empty list, not a list with that one path.
  interval.Source = "/data";
  JobDetail i = CreateJobDetail(interval);
  // The interval is counted in minutes.
  EXPECT_EQ(i.Cron, "@every 15m");
  EXPECT_TRUE(i.Source.empty());

  TbBackupJob none;
  none.ScheduleType = "none";
  // A schedule of "none" gives an empty text, not an error.
  EXPECT_EQ(CreateJobDetail(none).Cron, "");
}

}  // namespace
}  // namespace korva
