/*
 * Ties this host to a device record on the API server, renews its token and hands out the
 * repository's credentials. InitDevice registers the host, prepares the repository with the restic
 * tool, stores the answer in memory and in the configuration file, and only then sets the status
 * to OK, which the credential getters require. op_mu_ is held for the whole of a refresh or an
 * init, so these run one at a time; mu_ guards state_ and is released before server calls, tool
 * runs and file writes, so getters needn't wait for those. Where both are needed, op_mu_ comes
 * first.
 */
#include "device/device_service.h"

#include <atomic>
#include <cctype>

#include <glog/logging.h>

#include "common/crypto.h"
#include "common/process.h"
#include "common/repeat.h"
#include "restic/restic.h"

namespace korva::services {
namespace {

Error Unauthenticated() { return Error(code::kUnauthorized, "未认证"); }

std::atomic<DeviceService*> g_default{nullptr};

}  // namespace

bool IsOpen(const Repo& repo) {
  // Hexadecimal never starts with 'S', so a sealed value can't be taken for a plain signature
  // name. RepoConfig relies on this to decide whether to decrypt.
  return repo.SignatureType.size() > 2 && repo.SignatureType.starts_with("S3v");
}

DeviceService* DefaultDeviceService() { return g_default.load(); }
void SetDefaultDeviceService(DeviceService* service) { g_default.store(service); }

DeviceIdentityImpl::DeviceIdentityImpl(const config::Config& cfg, apiserver::ApiServerService& api,
                                       config::Store& store, DeviceIdentityOptions options)
    : api_(api), store_(store), options_(std::move(options)) {
  if (!options_.restic_path) options_.restic_path = restic::BinaryPath;
  if (!options_.pull_jobs) options_.pull_jobs = [] { return OkStatus(); };
  // From here state_ lives apart from the store's record, so code that changes the device uuid has
  // to update both.
  state_.device_uuid = cfg.Device.DeviceUUID;
  state_.token = cfg.Token;
  state_.repo = cfg.Repo;
}

// The loop threads use this object, so they must be joined before its members go.
DeviceIdentityImpl::~DeviceIdentityImpl() { StopLoops(); }

void DeviceIdentityImpl::StartLoops() {
  loops_.emplace_back([this](std::stop_token stop) {
    VariableRepeat(
        "refresh-token", [this] { return RefreshStep(); }, options_.repeat_good,
        options_.repeat_bad, stop);
  });
  loops_.emplace_back([this](std::stop_token stop) {
    VariableRepeat(
        "add-all-backup-jobs", [this] { return PullJobsStep(); }, options_.repeat_good,
        options_.repeat_bad, stop);
  });
}

void DeviceIdentityImpl::StopLoops() {
  // All loops are told to stop before the first join, so their last steps wind down side by side.
  // A step must not call this: its thread would have to join itself.
  for (auto& t : loops_) t.request_stop();
  loops_.clear();  // joins
}

DeviceIdentityImpl::State DeviceIdentityImpl::Snapshot() {
  korva::MutexLock lock(&mu_);
  return state_;
}

void DeviceIdentityImpl::SetStatus(const char* status) {
  korva::MutexLock lock(&mu_);
  state_.status = status;
}

// Token and uuid are read under one lock so that they belong to the same binding; two separate
// getters could straddle a change.
std::optional<BoundDevice> DeviceIdentityImpl::Bound() {
  korva::MutexLock lock(&mu_);
  if (state_.status != kStatusOK) return std::nullopt;
  return BoundDevice{state_.token.Token, state_.device_uuid};
}

void DeviceIdentityImpl::KeepUUID(const std::string& uuid) {
  if (options_.account != nullptr) options_.account->SetMydevicesuuid(uuid);
}

bool DeviceIdentityImpl::IsOK() {
  korva::MutexLock lock(&mu_);
  return state_.status == kStatusOK;
}

// Answers whatever the status, so a uuid may show here while GetDevice still fails.
std::string DeviceIdentityImpl::PossibleDeviceUUID() {
  korva::MutexLock lock(&mu_);
  return state_.device_uuid;
}

std::int64_t DeviceIdentityImpl::DeviceID() {
  korva::MutexLock lock(&mu_);
  return state_.device_id;
}

Result<DeviceInfo> DeviceIdentityImpl::GetDevice() {
  std::optional<BoundDevice> bound = Bound();
  if (!bound) {
    LOG(ERROR) << "[ get device info ] device is not in good state";
    return Error(code::kInternal, "设备未初始化");
  }
  KeepUUID(bound->uuid);
  return DeviceInfo{bound->token, bound->uuid};
}

std::vector<std::string> DeviceIdentityImpl::ResticConfigArgs() {
  return store_.GetResticCfgArgs();
}

// Other failures are turned into success, so VariableRepeat sees a bad round only when the server
// is at fault.
Status ServerFailuresOnly(Status step) {
  if (!step.ok() && step.error().IsServer()) return step;
  return OkStatus();
}

// Exchanges the token, then queries the device with the resulting one to learn whether the binding
// still exists. Status becomes OK only when both succeed. Needs op_mu_ free on entry, as it takes
// it for the whole run.
Status DeviceIdentityImpl::refreshToken() {
  korva::MutexLock op(&op_mu_);
  State s = Snapshot();
  if (s.token.Token.empty()) {
    SetStatus(kStatusUnauthorized);
    return Unauthenticated();
  }
  if (s.device_uuid.empty()) {
    LOG(ERROR) << "[ refresh token ] device-uuid is empty, clear device info";
    clearDevice();
    return Unauthenticated();
  }
  VLOG(5) << "[ refresh token ] start to refresh token";
  Result<TokenData> fresh = api_.RefreshToken(s.token.Token);
  if (!fresh.ok()) {
    // The token itself is kept, so the next round can try again; until one succeeds, Bound and
    // RepoConfig refuse.
    SetStatus(kStatusUnauthorized);
    LOG(ERROR) << "[ refresh token ] fail to refresh token: " << fresh.error().Errmsg;
    return fresh.error();
  }
  std::string token = s.token.Token;
  if (fresh->Token != s.token.Token) {
    token = fresh->Token;
    {
      // Memory first: if the save below fails, the running process still has the new token.
      korva::MutexLock lock(&mu_);
      state_.token = {fresh->Token, fresh->Expire};
    }
    if (Status saved = store_.SaveToken(fresh->Token, fresh->Expire); !saved.ok()) {
      LOG(ERROR) << "[ refresh token ] fail to store token: " << saved.error().Errmsg;
      return Error(code::kDecode, "存储凭证失败: " + saved.error().Errmsg);
    }
  }
  Result<korva::DeviceInfo> device = api_.GetDeviceByUUID(token, s.device_uuid);
  if (device.ok()) {
    SetStatus(kStatusOK);
    VLOG(5) << "[ refresh token ] success to refresh token";
    return OkStatus();
  }
  LOG(ERROR) << "[ refresh token ] fail to query device : " << s.device_uuid;
  // Only "not found" proves that the device is gone. Any other error, such as a passing server
  // fault, must not wipe the binding.
  if (device.error().Errcode != code::kNotFound) return device.error();
  LOG(ERROR) << "[ refresh token ] device not exist: " << s.device_uuid;
  // Lowered before the fields are emptied, so Bound can't pair an OK status with an empty uuid in
  // between.
  SetStatus(kStatusUnauthorized);
  clearDevice();
  return Error(code::kBadRequest, "本地配置错误");
}

// Forgets the binding in the file, the store's record and state_. Save results are ignored, so
// memory is cleared even when the file can't be written. Callers hold op_mu_ but not mu_, which is
// taken at the end; setting the status is left to them.
void DeviceIdentityImpl::clearDevice() {
  (void)store_.SaveToken("", Time::Now());
  store_.Update([](config::Config& c) { c.Device.DeviceUUID.clear(); });
  (void)store_.save("device", "device-uuid", "");
  (void)store_.SaveRepoConfig(ReportConfig{});
  korva::MutexLock lock(&mu_);
  state_.device_uuid.clear();
  state_.device_id = -1;
  state_.token = {};
  state_.repo = {};
}

// Keeps the uuid and id as soon as the server has answered, before any repository work. Token and
// credentials wait for saveInitResult.
Status DeviceIdentityImpl::saveDeviceUUID(const InitDeviceData& answer) {
  {
    korva::MutexLock lock(&mu_);
    state_.device_uuid = answer.DeviceUUID;
    state_.device_id = answer.DeviceID;
  }
  store_.Update([&](config::Config& c) { c.Device.DeviceUUID = answer.DeviceUUID; });
  Status s = store_.save("device", "device-uuid", answer.DeviceUUID);
  if (!s.ok()) {
    LOG(ERROR) << "[ save device init result ] fail to save device uuid: " << s.error().Errmsg;
    // This is the wording of Windows for missing rights; the user is told to run the client as
    // administrator instead of seeing the raw error.
    if (s.error().Errmsg.find("Access is denied") != std::string::npos) {
      return Error(code::kInternal, "请使用管理员权限运行客户端");
    }
  }
  return s;
}

// Replaces the binding in memory first, then saves token, uuid, sealed signature and repository
// fields in that order. The first failed save ends it, with memory and the earlier keys already
// changed. on_rebound runs after mu_ is released, so it may use the getters, but op_mu_ is still
// held.
Status DeviceIdentityImpl::saveInitResult(InitDeviceData answer) {
  const ReportConfig& rc = answer.RepoConfig;
  {
    // Settings loaded at start are not carried over: a fresh record.
    Repo open;
    open.AccessKey = rc.AccessKey;
    open.SecretKey = rc.SecretKey;
    open.Endpoint = rc.Endpoint;
    open.Password = rc.RepoPassword;
    open.SignatureType = rc.SignatureVersion();
    korva::MutexLock lock(&mu_);
    state_.device_uuid = answer.DeviceUUID;
    state_.device_id = answer.DeviceID;
    state_.repo = std::move(open);
    state_.token = {answer.Token, answer.Expire};
  }
  // What was read from the old repository no longer describes this host's.
  if (options_.on_rebound) options_.on_rebound();
  answer.RepoConfig.PublicKey = answer.PublicKey;
  if (Status s = store_.SaveToken(answer.Token, answer.Expire); !s.ok()) {
    LOG(ERROR) << "[ save device init result ] fail to save token: " << s.error().Errmsg;
    return s;
  }
  store_.Update([&](config::Config& c) { c.Device.DeviceUUID = answer.DeviceUUID; });
  if (Status s = store_.save("device", "device-uuid", answer.DeviceUUID); !s.ok()) {
    LOG(ERROR) << "[ save device init result ] fail to save device uuid: " << s.error().Errmsg;
    return s;
  }
  // The private key saved here is what RepoConfig later needs to open the four repository fields,
  // so it has to come from the same answer as they do.
  if (Status s = store_.SaveRepoSignature(rc.SignatureVersion(), answer.PrivateKey); !s.ok()) {
    LOG(ERROR) << "[ save device repo sign ] fail to save repo signatureType: " << s.error().Errmsg;
    return s;
  }
  if (Status s = store_.SaveRepoConfig(answer.RepoConfig); !s.ok()) {
    LOG(ERROR) << "[ save device init result ] fail to save repo config: " << s.error().Errmsg;
    return s;
  }
  return OkStatus();
}

Result<InitDeviceData> DeviceIdentityImpl::Register(const std::string& user_token,
                                                    const korva::DeviceInfo& host) {
  Result<InitDeviceData> answer = api_.InitDevice(user_token, host);
  if (!answer.ok()) {
    LOG(ERROR) << "[ init device ] fail to init device: " << answer.error().Errmsg;
    return answer.error();
  }
  if (Status s = saveDeviceUUID(*answer); !s.ok()) {
    LOG(ERROR) << "[ init-device ] fail to save device-uuid:" << s.error().Errmsg;
    return s.error();
  }
  return answer;
}

// Asks for the repository's statistics as a test of whether it exists. Apart from a full quota,
// any failure is taken to mean that it may not, and an init is tried, whose error is then the one
// reported.
Status DeviceIdentityImpl::PrepareRepository(const std::string& program,
                                             const std::vector<std::string>& env,
                                             const std::string& endpoint) {
  const restic::Args tuning = ResticConfigArgs();
  restic::ToolRun check = restic::RunTool(program, restic::StatsLatestArgs(tuning), env);
  if (check.ok) {
    VLOG(3) << "[ init-device ] repo is already initialized";
    return OkStatus();
  }
  LOG(ERROR) << "[ init-device ] repository check fail: " << check.error_text;
  if (check.error_text.find("QuotaExceeded") != std::string::npos) {
    return Error(code::kInternal, "此帐号存储空间不足,设备初始化失败");
  }
  restic::ToolRun init = restic::RunTool(program, restic::InitArgs(tuning), env);
  if (init.ok) {
    LOG(INFO) << "[ init-device ] repo is initialized successfully";
    return OkStatus();
  }
  LOG(ERROR) << "[ init-device ] fail to init repo: " << init.error_text;
  std::string suffix;
  // Without a repo_in_use hook the lock is taken to be a leftover and removed.
  if (init.error_text.find("repository is already locked exclusively") != std::string::npos) {
    // The lock may be one of our own runs' (a prune lasts hours): removing
    // it would let others into a repository that run is changing.
    if (!options_.repo_in_use || !options_.repo_in_use(endpoint)) {
      (void)restic::RunTool(program, restic::UnlockArgs(true, tuning), env,
                            /*collect_errors=*/false);
    }
    // Init isn't tried again after the unlock; the caller gets a "busy, try later" message and has
    // to start over.
    suffix = "-系统繁忙请稍后再试";
  } else if (init.error_text.find("QuotaExceeded") != std::string::npos) {
    suffix = "-当前帐号存储空间不足";
  }
  return Error(code::kInternal, "初始化仓库失败:" + suffix + init.error_text);
}

// Does nothing when the status is already OK. A failure up to and including the saves leaves the
// status as it was, so the call can be repeated and goes through registration again. op_mu_ stays
// held to the end, also during pull_jobs.
Status DeviceIdentityImpl::InitDevice(const std::string& user_token,
                                      const korva::DeviceInfo& host) {
  korva::MutexLock op(&op_mu_);
  if (IsOK()) {
    LOG(INFO) << "[ init device ] device is already inited, ignore request";
    return OkStatus();
  }
  Result<InitDeviceData> answer = Register(user_token, host);
  if (!answer.ok()) return answer.error();

  const ReportConfig& rc = answer->RepoConfig;
  restic::Repo repo;
  repo.Endpoint = rc.Endpoint;
  repo.Password = rc.RepoPassword;
  repo.AccessKey = rc.AccessKey;
  repo.SecretKey = rc.SecretKey;
  repo.SignatureType = rc.SignatureVersion();
  // Only the repository variables: none of the tuning of a backup run.
  std::vector<std::string> env =
      restic::MergeEnviron(process::CurrentEnviron(), restic::RepoVariables(repo));
  VLOG(3) << "[ init-device ] repository endpoint:" << rc.Endpoint
          << " s3 signature version:" << rc.SignatureVersion();
  Result<std::string> restic = options_.restic_path();
  std::string program = restic.ok() ? *restic : "restic";
  if (Status s = PrepareRepository(program, env, rc.Endpoint); !s.ok()) return s;

  if (Status s = saveInitResult(*answer); !s.ok()) {
    LOG(ERROR) << "[ init device ] fail to save device initial result: " << s.error().Errmsg;
    return Error(code::kDecode, "保存配置失败: " + s.error().Errmsg);
  }
  // From here Bound, GetDevice and RepoConfig answer, so pull_jobs can use them.
  SetStatus(kStatusOK);

  if (Status s = options_.pull_jobs(); !s.ok()) {
    LOG(ERROR) << "[ init-device ] fail to pull task: " << s.error().Errmsg;
    return Error(code::kInternal, "初始化失败,请重试");
  }

  restic::ToolRun unlock =
      restic::RunTool(program, restic::UnlockArgs(false, ResticConfigArgs()), env);
  // Only logged: the binding is complete and saved by now.
  if (!unlock.ok) {
    LOG(ERROR) << "[Init] fail to unlock repository error: " << unlock.error_text;
  }
  KeepUUID(answer->DeviceUUID);
  LOG(INFO) << "get uuid ok" << answer->DeviceUUID;
  return OkStatus();
}

// Registers even when the device is already bound, and takes over the whole answer only if it
// names another endpoint. If the endpoint is the same, or the current credentials can't be read,
// it succeeds with just the uuid and id that Register saved. It neither prepares the repository
// nor changes the status.
Status DeviceIdentityImpl::InitDevice2(const std::string& user_token,
                                       const korva::DeviceInfo& host) {
  korva::MutexLock op(&op_mu_);
  Result<InitDeviceData> answer = Register(user_token, host);
  if (!answer.ok()) return answer.error();
  // Read before saveInitResult replaces it, and in opened form, since a sealed endpoint could not
  // be compared with the answer's.
  Result<Repo> repo = RepoConfig();
  KeepUUID(answer->DeviceUUID);
  LOG(INFO) << "get uuid ok" << answer->DeviceUUID;
  if (!repo.ok() || repo->Endpoint == answer->RepoConfig.Endpoint) return OkStatus();
  if (Status s = saveInitResult(*answer); !s.ok()) {
    LOG(ERROR) << "[ init device ] fail to save device initial result: " << s.error().Errmsg;
    return Error(code::kDecode, "保存配置失败: " + s.error().Errmsg);
  }
  return OkStatus();
}

// Opens sealed credentials in two layers: the AES key yields "signature,privateKey", and that
// private key decrypts each of the four fields. The opened record replaces the sealed one in
// state_, so once the signature is a plain "S3v" name later calls return at once. mu_ is held
// throughout, so other getters wait during the first decryption.
Result<Repo> DeviceIdentityImpl::RepoConfig() {
  korva::MutexLock lock(&mu_);
  if (state_.status != kStatusOK) {
    LOG(ERROR) << "[ get device info ] device is not in good state";
    return Error(code::kInternal, "设备未初始化");
  }
  if (IsOpen(state_.repo)) return state_.repo;

  // Decoding stops at the first pair that isn't hexadecimal.
  const std::string& hex = state_.repo.SignatureType;
  size_t usable = 0;
  // Takes two digits at a time: "4a6fz1" gives usable = 4, and a lone last digit is left out, so
  // "4a6" gives 2.
  while (usable + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[usable])) &&
         std::isxdigit(static_cast<unsigned char>(hex[usable + 1]))) {
    usable += 2;
  }
  Result<std::string> sealed = crypto::HexDecode(std::string_view(hex).substr(0, usable));
  // The store takes its own lock here while mu_ is held, so code running under the store's lock
  // must not ask for mu_.
  Result<std::string> plain = sealed.ok() ? crypto::AESDecrypt(*sealed, store_.RepoAesKey())
                                          : sealed;
  if (!plain.ok()) {
    LOG(ERROR) << "[ get repo config ] fail to repo aes decrypt error";
    return Error(code::kInternal, "仓库配置解析错误");
  }
  size_t comma = plain->find(',');
  // Exactly one comma is accepted: "S3v4,KEY" splits, while "S3v4" and "S3v4,a,b" are refused.
  if (comma == std::string::npos || plain->find(',', comma + 1) != std::string::npos) {
    LOG(ERROR) << "[ get repo config ] fail to repo config aes decrypt error";
    return Error(code::kInternal, "仓库配置错误");
  }
  std::string signature = plain->substr(0, comma);
  std::string private_key = plain->substr(comma + 1);

  struct Field {
    std::string* value;
    const char* name;
    const char* message;
  };
  // Works on a copy, so a field that fails leaves state_.repo fully sealed. Half-opened, it would
  // have its plain fields decrypted again on the next call.
  Repo open = state_.repo;
  for (const Field& f : {Field{&open.AccessKey, "accesskey", "仓库accesskey配置错误"},
                         Field{&open.SecretKey, "secretKey", "仓库secretKey配置错误"},
                         Field{&open.Endpoint, "endpoint", "仓库endpoint配置错误"},
                         Field{&open.Password, "password", "仓库password配置错误"}}) {
    Result<std::string> v = crypto::RSADecrypt(private_key, *f.value);
    if (!v.ok()) {
      LOG(ERROR) << "[ get repo config accesskey] fail to repo config " << f.name
                 << " decrypt error";
      return Error(code::kInternal, f.message);
    }
    *f.value = std::move(*v);
  }
  open.SignatureType = signature;
  state_.repo = open;
  return open;
}

Status DeviceIdentityImpl::RefreshStep() { return ServerFailuresOnly(refreshToken()); }

// Unlike the refresh step, this doesn't take op_mu_, so a pull may overlap a refresh or an init
// and the identity can change while it runs.
Status DeviceIdentityImpl::PullJobsStep() { return ServerFailuresOnly(options_.pull_jobs()); }

}  // namespace korva::services
