// Records exchanged with the API server and passed on to the console.
//
// Field names follow the server's tables; each record lists its JSON keys
// once in `Fields` (see common/json.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace korva {

// A job as the API server stores it.
struct TbBackupJob {
  std::int64_t ID = 0;
  std::int64_t TenantID = 0;
  std::int64_t UserID = 0;
  std::int64_t DeviceID = 0;
  std::string JobName;
  bool IsEnabled = false;
  std::int64_t TotalDataSize = 0;
  std::int64_t LastDataSize = 0;
  std::string Type;
  // CreateJobDetail parses this text into JobDetail::Source; text that isn't an array of strings
  // is logged there and doesn't stop the job from being returned.
  std::string Source;  // text of a JSON array of paths
  std::string ScheduleType;
  // Declared from month to second, but CreateJobDetail joins them as second, minute, hour, day,
  // month, week: "0", "30", "2", "*", "*", "*" gives "0 30 2 * * *". An empty field in the middle
  // leaves two blanks in a row, since only the ends are trimmed.
  std::string CronMonth, CronDay, CronWeek, CronHour, CronMinute, CronSecond;
  // A number of minutes as text, without a unit: CreateJobDetail appends the "m" itself, and reads
  // this member only when ScheduleType is "interval".
  std::string CronInterval;
  std::int64_t ReserveDay = 0;
  std::int64_t Version = 0;
  bool Deleted = false;
  // A plain integer, unlike CreatedAt and UpdatedAt, which are Time values and go through Time's
  // own JSON handling.
  std::int64_t LastBackupTime = 0;
  Time CreatedAt, UpdatedAt;
  std::string FileType;
  std::string DataBasename, UserName, Host, Pwd, Port;

  // Self is deduced as a const or a mutable record, so one list can serve a visitor that reads the
  // members and one that fills them. A member not named here is invisible to both. The other
  // records follow the same pattern.
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("id", s.ID);
    v("tenant_id", s.TenantID);
    v("user_id", s.UserID);
    v("device_id", s.DeviceID);
    v("job_name", s.JobName);
    v("is_enabled", s.IsEnabled);
    v("total_data_size", s.TotalDataSize);
    v("last_data_size", s.LastDataSize);
    v("type", s.Type);
    // The member visited is a string, so the path array travels as text inside the record;
    // CreateJobReq and JobUpdateReq visit a real list under the same key.
    v("source", s.Source);
    v("schedule_type", s.ScheduleType);
    v("cron_month", s.CronMonth);
    v("cron_day", s.CronDay);
    v("cron_week", s.CronWeek);
    v("cron_hour", s.CronHour);
    v("cron_minute", s.CronMinute);
    v("cron_second", s.CronSecond);
    v("cron_interval", s.CronInterval);
    v("reserve_day", s.ReserveDay);
    v("version", s.Version);
    v("deleted", s.Deleted);
    v("last_backup_time", s.LastBackupTime);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("file_type", s.FileType);
    // This key and "username" have no underscore, unlike their neighbours. The strings are the
    // wire format, so they must stay as the server spells them whatever the member is called.
    v("databasename", s.DataBasename);
    v("username", s.UserName);
    v("host", s.Host);
    v("pwd", s.Pwd);
    v("port", s.Port);
  }
};

// A server job with the agent's local run state, for the console.
struct BackupJob : TbBackupJob {
  // Not part of the server's job: a BackupJob built from a TbBackupJob starts with this empty
  // until the agent sets it.
  std::string Status;

  // Hides the base's Fields, so the base has to be called by name or the job's own keys would be
  // lost. Self stays BackupJob in that call and the base members are reached through inheritance,
  // which puts all keys side by side in one object.
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    TbBackupJob::Fields(s, v);
    v("status", s.Status);
  }
};

// One run of a job as the API server records it.
struct TbBackupTask {
  std::int64_t ID = 0;
  std::int64_t TenantID = 0, UserID = 0, DeviceID = 0;
  // Keyed "backup_job_id" here, while TaskResult and TaskResultWithErrcode use "job_id" for their
  // JobID; a task can't be read as one of those records without mapping this member.
  std::int64_t BackupJobID = 0;
  std::string JobType;
  std::string Status;
  std::int64_t NewDataSize = 0, LastDataSize = 0;
  std::int64_t NewFileCount = 0;
  std::string SnapshotHash;
  Time FinishedAt;
  bool Deleted = false, BackendDeleted = false;
  // Since Fields doesn't list it, a task read from JSON keeps the default value here.
  Time PurgeTime;  // not in JSON
  Time CreatedAt, UpdatedAt;
  std::string FileType, DataBasename, UserName, Host, Pwd, Port;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("id", s.ID);
    v("tenant_id", s.TenantID);
    v("user_id", s.UserID);
    v("device_id", s.DeviceID);
    v("backup_job_id", s.BackupJobID);
    v("job_type", s.JobType);
    v("status", s.Status);
    v("new_data_size", s.NewDataSize);
    v("last_data_size", s.LastDataSize);
    v("new_file_count", s.NewFileCount);
    v("snapshot_hash", s.SnapshotHash);
    v("finished_at", s.FinishedAt);
    v("deleted", s.Deleted);
    v("backend_deleted", s.BackendDeleted);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("file_type", s.FileType);
    v("databasename", s.DataBasename);
    v("username", s.UserName);
    v("host", s.Host);
    v("pwd", s.Pwd);
    v("port", s.Port);
  }
};

// A client version with one package string for each of Windows, Linux and Darwin. IsTarVersion
// stays false after reading JSON until code sets it.
struct TbClientVersion {
  std::int64_t ID = 0;
  std::string VersionNumber;
  std::string WindowsPackage, LinuxPackage, DarwinPackage;
  bool IsTarVersion = false;  // not in JSON
  Time CreatedAt, UpdatedAt;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("id", s.ID);
    v("version_number", s.VersionNumber);
    v("windows_package", s.WindowsPackage);
    v("linux_package", s.LinuxPackage);
    v("darwin_package", s.DarwinPackage);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// The result of a run; also the backup progress record.
struct TaskResult {
  // Lost when a result is written to JSON and read back, so code that needs the session must carry
  // it along separately.
  std::string SessionKey;  // not in JSON: the console session that started it
  std::string Type;
  std::int64_t JobID = 0;
  std::int64_t TaskID = 0;
  std::int64_t Progress = 0;
  std::string Status;
  std::int64_t LastDataSize = 0;
  std::string Log;
  std::string SnapshotHash;
  std::int64_t NewDataSize = 0;
  std::int64_t NewFileCount = 0;
  Time CreatedAt, UpdatedAt;
  // A running backup's files and bytes read so far, as restic counts them,
  // and at its end the files restic found changed and unchanged (new ones
  // are NewFileCount); 0 in the server's records.
  std::int64_t FilesDone = 0;
  std::int64_t BytesDone = 0;
  // New files are in neither of these two counts: a run with 3 new, 2 changed and 95 unchanged
  // files ends with NewFileCount 3, FilesChanged 2 and FilesUnmodified 95.
  std::int64_t FilesChanged = 0;
  std::int64_t FilesUnmodified = 0;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("type", s.Type);
    v("job_id", s.JobID);
    v("task_id", s.TaskID);
    v("progress", s.Progress);
    v("status", s.Status);
    v("last_data_size", s.LastDataSize);
    v("log", s.Log);
    v("snapshot_hash", s.SnapshotHash);
    v("new_data_size", s.NewDataSize);
    v("new_file_count", s.NewFileCount);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("files_done", s.FilesDone);
    v("bytes_done", s.BytesDone);
    v("files_changed", s.FilesChanged);
    v("files_unmodified", s.FilesUnmodified);
  }
};

// Body of the task report.
struct TaskResultWithErrcode {
  // Starts at 0 with an empty Errmsg, so code that reports a failure has to set both.
  std::int64_t Errcode = 0;
  std::string Errmsg;
  // The members from here on largely mirror TaskResult but are not inherited from it, so a member
  // added to one record has to be added to the other, and copied, to reach the report.
  // TaskResult's type, timestamps and file counters have no place here.
  std::int64_t JobID = 0;
  std::int64_t TaskID = 0;
  std::int64_t Progress = 0;
  std::string Status;
  std::string Log;
  std::string SnapshotHash;
  std::int64_t NewDataSize = 0;
  std::int64_t TotalDataSize = 0;
  std::int64_t LastDataSize = 0;
  std::int64_t NewFileCount = 0;
  bool Deleted = false;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("errcode", s.Errcode);
    v("errmsg", s.Errmsg);
    v("job_id", s.JobID);
    v("task_id", s.TaskID);
    v("progress", s.Progress);
    v("status", s.Status);
    v("log", s.Log);
    v("snapshot_hash", s.SnapshotHash);
    v("new_data_size", s.NewDataSize);
    v("total_data_size", s.TotalDataSize);
    v("last_data_size", s.LastDataSize);
    v("new_file_count", s.NewFileCount);
    v("deleted", s.Deleted);
  }
};

// Carries a single size, which is 0 unless the sender sets it.
struct DeletedTaskResult {
  std::int64_t FreeSize = 0;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("free_size", s.FreeSize);
  }
};

// Login answer; the device's token refresh answers the same record.
struct TokenData {
  std::string Token;
  std::int64_t UserID = 0;
  std::int64_t TenantID = 0;
  std::vector<std::string> Roles;
  std::string PrivateKey;
  Time Expire;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("token", s.Token);
    // Both ids go through omit_zero instead of the plain call, so a visitor used with this record
    // needs that member as well as the call operator. The other records in this header need only
    // the call operator.
    v.omit_zero("user_id", s.UserID);
    v.omit_zero("tenant_id", s.TenantID);
    v("roles", s.Roles);
    v("private_key", s.PrivateKey);
    v("expire", s.Expire);
  }
};

// Repository configuration handed out at registration.
struct ReportConfig {
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;
  // Neither this nor RepoPath is filled by reading the registration answer; both stay empty until
  // code sets them.
  std::string Bucket;    // not in JSON
  std::string RepoPath;  // not in JSON
  std::string PublicKey;
  // The default 0 falls under "every other value", so a configuration that never sets a type signs
  // as "S3v4".
  std::int64_t SignatureType = 0;
  std::string RepoPassword;

  // 2 selects "S3v2", every other value "S3v4".
  std::string SignatureVersion() const { return SignatureType == 2 ? "S3v2" : "S3v4"; }

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("access_key", s.AccessKey);
    v("secret_key", s.SecretKey);
    v("endpoint", s.Endpoint);
    v("public_key", s.PublicKey);
    v("signature_type", s.SignatureType);
    v("repo_password", s.RepoPassword);
  }
};

// Registration answer.
struct InitDeviceData {
  std::string Token;
  Time Expire;
  std::string DeviceUUID;
  std::int64_t DeviceID = 0;
  // Distinct from RepoConfig.PublicKey, which has the same key name one level deeper; the two are
  // filled independently.
  std::string PublicKey;
  std::string PrivateKey;
  ReportConfig RepoConfig;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("token", s.Token);
    v("expire", s.Expire);
    v("device_uuid", s.DeviceUUID);
    v("device_id", s.DeviceID);
    v("public_key", s.PublicKey);
    v("private_key", s.PrivateKey);
    // Visited as one value, so the configuration is a nested object with the keys of
    // ReportConfig::Fields, not merged into this record as a base's keys are.
    v("repo_config", s.RepoConfig);
  }
};

// Base of DeviceInfo, whose JSON holds these four keys at its top level. Device declares the same
// four members itself, so a field added here doesn't appear in the device list.
struct PlatformInfo {
  std::string Hostname, OsPlatform, OsFamily, OsVersion;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("hostname", s.Hostname);
    v("os_platform", s.OsPlatform);
    v("os_family", s.OsFamily);
    v("os_version", s.OsVersion);
  }
};

// Registration body and the device query's answer.
struct DeviceInfo : PlatformInfo {
  std::string DeviceUUID;

  // Lists its own key first and then the base's. Without the explicit call the platform keys would
  // drop out, because this Fields hides the inherited one.
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("device_uuid", s.DeviceUUID);
    PlatformInfo::Fields(s, v);
  }
};

// An entry of the user's device list.
struct Device {
  std::int64_t DeviceID = 0;
  // Spelled DeviceUuid here and DeviceUUID in the other records; the JSON key is "device_uuid" in
  // all of them.
  std::string DeviceUuid;
  std::int64_t TenantID = 0, UserID = 0;
  std::string Hostname, OsFamily, OsPlatform, OsVersion;
  Time CreatedAt, UpdatedAt;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("device_id", s.DeviceID);
    v("device_uuid", s.DeviceUuid);
    v("tenant_id", s.TenantID);
    v("user_id", s.UserID);
    v("hostname", s.Hostname);
    v("os_family", s.OsFamily);
    v("os_platform", s.OsPlatform);
    v("os_version", s.OsVersion);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// The account as the API server describes it.
struct UserInfo {
  std::int64_t UserID = 0, TenantID = 0;
  std::string Username, RealName, Email, Phone;
  std::int64_t StorageSize = 0, UsedStorageSize = 0, ClientNumber = 0;
  bool IsLocked = false;
  std::string Status;
  Time CreatedAt, UpdatedAt, LastActivity;
  std::string Url, Key, Cron;
  std::int64_t FilesOriginalSize = 0;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("user_id", s.UserID);
    v("tenant_id", s.TenantID);
    v("username", s.Username);
    v("real_name", s.RealName);
    v("email", s.Email);
    v("phone", s.Phone);
    v("storage_size", s.StorageSize);
    // The key is "used_size", not "used_storage_size" as in UserStorageBackend, although the
    // members have the same name.
    v("used_size", s.UsedStorageSize);
    v("client_number", s.ClientNumber);
    v("is_locked", s.IsLocked);
    v("status", s.Status);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("last_activity", s.LastActivity);
    v("url", s.Url);
    v("key", s.Key);
    v("cron", s.Cron);
    v("files_original_size", s.FilesOriginalSize);
  }
};

// Links a user to a tenant's storage backend by id, with the sizes that belong to that pairing.
struct UserStorageBackend {
  std::int64_t UserStorageBackendID = 0, UserID = 0, TenantStorageBackendID = 0;
  // AvailableStorageSize has a key of its own and isn't computed here from the other two, so
  // changing one of the three leaves the others as they were.
  std::int64_t StorageSize = 0, UsedStorageSize = 0, AvailableStorageSize = 0;
  Time CreatedAt, UpdatedAt;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("user_storage_backend_id", s.UserStorageBackendID);
    v("user_id", s.UserID);
    v("tenant_storage_backend_id", s.TenantStorageBackendID);
    v("storage_size", s.StorageSize);
    v("used_storage_size", s.UsedStorageSize);
    v("available_storage_size", s.AvailableStorageSize);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// The console's job creation body.
struct CreateJobReq {
  std::string JobName;
  std::string JobType;              // required
  // HasRequired checks that the list has at least one entry, not what the entries contain.
  std::vector<std::string> Source;  // required
  // Any non-empty text satisfies HasRequired; the cron members that go with the schedule are not
  // looked at there.
  std::string ScheduleType;         // required
  std::string CronMonth, CronDay, CronWeek, CronHour, CronMinute, CronSecond;
  std::string CronInterval;
  std::string FileType, DataBasename, UserName, Host, Pwd, Port;
  // ReserveMonth exists only in the creation bodies: TbBackupJob and JobUpdateReq carry ReserveDay
  // alone.
  std::int64_t ReserveMonth = 0, ReserveDay = 0;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("job_name", s.JobName);
    v("job_type", s.JobType);
    v("source", s.Source);
    v("schedule_type", s.ScheduleType);
    v("cron_month", s.CronMonth);
    v("cron_day", s.CronDay);
    v("cron_week", s.CronWeek);
    v("cron_hour", s.CronHour);
    v("cron_minute", s.CronMinute);
    v("cron_second", s.CronSecond);
    v("cron_interval", s.CronInterval);
    v("file_type", s.FileType);
    v("databasename", s.DataBasename);
    v("username", s.UserName);
    v("host", s.Host);
    v("pwd", s.Pwd);
    v("port", s.Port);
    v("reserve_month", s.ReserveMonth);
    v("reserve_day", s.ReserveDay);
  }

  // The required members are present and not empty.
  bool HasRequired() const { return !JobType.empty() && !Source.empty() && !ScheduleType.empty(); }
};

// The console's body with the device added. The inherited members stay at the top level next to
// "device_uuid", so the object has one flat set of keys.
struct CreateJobReqForApiServer : CreateJobReq {
  std::string DeviceUUID;  // required

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("device_uuid", s.DeviceUUID);
    CreateJobReq::Fields(s, v);
  }
};

// Changes to an existing job. The members are plain values, not optionals, so after reading, an
// absent key looks the same as an empty string, an empty list or 0. There is no job type here, so
// this record can't change it.
struct JobUpdateReq {
  // A string of its own, not the IsEnabled flag of TbBackupJob; nothing in this header converts
  // between the two.
  std::string JobStatus;
  std::vector<std::string> Source;
  std::string JobName;
  std::string ScheduleType;
  std::string CronMonth, CronDay, CronWeek, CronHour, CronMinute, CronSecond;
  std::string CronInterval;
  std::int64_t ReserveDay = 0;
  std::string FileType, DataBasename, UserName, Host, Pwd, Port;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("job_status", s.JobStatus);
    v("source", s.Source);
    v("job_name", s.JobName);
    v("schedule_type", s.ScheduleType);
    v("cron_month", s.CronMonth);
    v("cron_day", s.CronDay);
    v("cron_week", s.CronWeek);
    v("cron_hour", s.CronHour);
    v("cron_minute", s.CronMinute);
    v("cron_second", s.CronSecond);
    v("cron_interval", s.CronInterval);
    v("reserve_day", s.ReserveDay);
    v("file_type", s.FileType);
    v("databasename", s.DataBasename);
    v("username", s.UserName);
    v("host", s.Host);
    v("pwd", s.Pwd);
    v("port", s.Port);
  }
};

// A directory entry of the explorer.
struct FileInfo {
  std::string Abs;
  std::string Name;
  bool IsDir = false;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("abs", s.Abs);
    v("name", s.Name);
    v("is_dir", s.IsDir);
  }
};

// The agent's working form of a job; never sent as JSON.
struct JobDetail {
  // CreateJobDetail copies these from the server's job, along with the name, sizes and schedule
  // type; the database strings at the end stay empty until a run fills them.
  std::int64_t ID = 0, TenantID = 0, UserID = 0, DeviceID = 0;
  std::string JobName;
  bool IsEnabled = false;
  std::int64_t TotalDataSize = 0;
  // Comes from TbBackupJob::Type; only the name differs.
  std::string JobType;
  // Empty or cut short when the server's source text was malformed, so an empty list doesn't prove
  // that the job was stored without paths.
  std::vector<std::string> Source;
  std::string ScheduleType;
  // Either the cron fields joined by blanks or, with the fields empty and an interval schedule,
  // text such as "@every 30m". Empty when the job has no schedule values at all.
  std::string Cron;
  std::int64_t Version = 0;
  Time CreatedAt;
  // Database settings of one run, filled from the task record.
  std::string SqlPwd, SqlName, SqlIP, SqlDataBase, Sqlport, Filetype;
};

// Has no error result: a bad source text is only logged, so a caller that needs paths has to look
// at Source itself. Members without a counterpart in JobDetail, such as ReserveDay, Deleted and
// LastBackupTime, are dropped, and the job's database settings are not copied either.
JobDetail CreateJobDetail(const TbBackupJob& job);

}  // namespace korva
