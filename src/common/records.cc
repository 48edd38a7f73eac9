/*
 * Turns a job as the server stores it into the agent's working form: the source text becomes a
 * list of paths, the separate schedule columns become one cron string, and the identifying members
 * are copied.
 */
#include "common/records.h"

#include <glog/logging.h>

namespace korva {

JobDetail CreateJobDetail(const TbBackupJob& job) {
  JobDetail d;
  Result<json::bj::value> parsed = json::ParseValue(job.Source);
  std::string problem;
  if (!parsed.ok()) {
    problem = parsed.error().Errmsg;
  } else if (!parsed->is_array()) {
    problem = "json: source is not an array";
  } else {
    for (const auto& e : parsed->get_array()) {
      if (!e.is_string()) {
        problem = "json: source holds a value that is not a string";
        // Paths taken before the bad value stay: ["/a", 5, "/b"] leaves just "/a", and the job is
        // returned all the same.
        break;
      }
      d.Source.emplace_back(e.get_string());
    }
  }
  if (!problem.empty()) {
    LOG(ERROR) << "backup job sources is not string array: " << problem
               << ", origin data: " << job.Source;
  }

  std::string interval;
  // A CronInterval of "30" gives "@every 30m"; for other schedule types this stays empty and the
  // joined text ends in a blank.
  if (job.ScheduleType == "interval") interval = "@every " + job.CronInterval + "m";
  // Fields joined by one blank each, then blanks trimmed at both ends.
  std::string cron = job.CronSecond + ' ' + job.CronMinute + ' ' + job.CronHour + ' ' +
                     job.CronDay + ' ' + job.CronMonth + ' ' + job.CronWeek + ' ' + interval;
  // Both searches return npos when every field is empty.
  size_t first = cron.find_first_not_of(' ');
  size_t last = cron.find_last_not_of(' ');
  d.Cron = first == std::string::npos ? "" : cron.substr(first, last - first + 1);

  d.ID = job.ID;
  d.TenantID = job.TenantID;
  d.UserID = job.UserID;
  d.DeviceID = job.DeviceID;
  d.JobName = job.JobName;
  d.IsEnabled = job.IsEnabled;
  d.TotalDataSize = job.TotalDataSize;
  d.JobType = job.Type;
  d.ScheduleType = job.ScheduleType;
  d.Version = job.Version;
  d.CreatedAt = job.CreatedAt;
  return d;
}

}  // namespace korva
