// The agent's and the account server's fixed messages come in Chinese. The
// English console shows its own words for the ones it knows, found by their
// exact text (or, for the few that carry a name or a number, by their fixed
// part); the original stays available beside them. The few that come in
// English are shown in Chinese on the Chinese console the same way.
// Anything else is shown as it came.
import { lang } from './i18n';

const exact: Record<string, string> = {
  // The account server.
  用户名或密码错误: 'Wrong user name or password.',
  验证码错误: 'Wrong verification code.',
  用户已被冻结: 'This account is frozen.',
  用户不存在: 'No such user.',
  设备不存在: 'No such device.',
  未认证: 'Not logged in.',
  '-系统繁忙请稍后再试': 'The server is busy; try again later.',
  系统繁忙请稍后再试: 'The agent is busy; try again later.',
  '正在读取的快照过多, 请稍后再试': 'Too many snapshots are being read; try again later.',
  '-当前帐号存储空间不足': 'This account has no storage space left.',
  // The agent's answers.
  参数错误: 'Invalid parameters.',
  '输入参数错误,不成序列化json': 'Invalid parameters: not readable JSON.',
  分页参数错误: 'Invalid page parameters.',
  任务不存在: 'No such job or run.',
  '任务已暂停,请先打开任务': 'The job is paused: resume it first.',
  客户端请求构造错误: 'The agent could not build its request.',
  待备份目录未设置: 'No folder to back up is set.',
  文件不存在: 'No such file or folder.',
  没有文件读取权限: 'No permission to read it.',
  输入不是目录: 'Not a folder.',
  文件读取错误: 'The folder could not be read.',
  本地配置错误: 'The local configuration is wrong.',
  '当前已有一个恢复例程在运行,请稍后': 'A restore of this run is already in progress; try again later.',
  '当前已有一个更新进程在运行，请稍后': 'An update is already in progress; try again later.',
  '该任务有其他例程在运行,请等待': 'This job is already running; wait for it to finish.',
  '该任务正在备份运行中，如果需要强制删除，请重新再尝试': 'The job is backing up right now. To delete it anyway, try again.',
  '数据库备份失败，请确保备份信息正确': 'The database dump failed; check the database settings.',
  '用户已经被冻结，无法使用备份功能': 'This account is frozen: backups are not available.',
  未认证或设备为绑定: 'Not logged in, or this host is not bound.',
  设备未初始化: 'This host is not bound yet.',
  服务内部错误: 'Internal error of the agent.',
  仓库配置错误: 'The repository settings are wrong.',
  仓库配置解析错误: 'The repository settings could not be read.',
  仓库accesskey配置错误: 'The repository access key is wrong.',
  仓库secretKey配置错误: 'The repository secret key is wrong.',
  仓库endpoint配置错误: 'The repository endpoint is wrong.',
  仓库password配置错误: 'The repository password is wrong.',
  '初始化失败,请重试': 'Binding failed; try again.',
  '此帐号存储空间不足,设备初始化失败': 'This account has no storage space left: the host could not be bound.',
  请使用管理员权限运行客户端: 'Run the agent with administrator rights.',
  跨站请求被拒绝: 'Cross-site request refused.',
  登录apiServer解析错误: 'The account server gave an answer the agent cannot read.',
  sqlserver备份必须填写数据库名称: 'A SQL Server backup needs a database name.',
  '任务没有备份目录，无处存放数据库备份文件': 'The job has no folder to hold the database dump.',
  '找不到数据库备份程序 mysqldump 或 mariadb-dump': 'Neither mysqldump nor mariadb-dump was found.',
  '客户端正在升级,暂不启动新的任务': 'The agent is updating: no new run starts now.',
  // Restores.
  恢复成功: 'Restored.',
  恢复失败: 'The restore failed.',
  '当前备份快照无效，无法恢复': 'This run has no valid snapshot: nothing to restore.',
  // Updates.
  创建临时文件失败: 'A temporary file could not be created.',
  解析下载地址出错: 'The download address could not be read.',
  最新版本安装包下载失败: 'The latest package could not be downloaded.',
  移动安装包失败: 'The package could not be moved into place.',
  '仍有备份或恢复任务在运行，下个周期再升级': 'Backups or restores are still running; the update waits for the next round.',
  写入升级标记失败: 'The update marker could not be written.',
  '由于权限问题，升级更新失败,请手动运行安装目录下的！korvanest-upgrade.exe文件':
    'The update failed for lack of permission: run the upgrader in the installation folder by hand.',
  '安装包地址不是服务器当前发布的客户端安装包，已拒绝': 'Refused: the address is not the package the server publishes.',
  // A restore while it runs, and its stop.
  恢复中: 'Restoring…',
  恢复已取消: 'The restore was stopped.',
};

// Messages with a name, a number or a cause inside: the fixed part is
// translated, what was filled in is kept as it came ($1, $2).
const patterns: [RegExp, string][] = [
  [/^快照id (.+) 无效$/, 'Snapshot ID $1 is not valid.'],
  [/^检查备份快照失败 (.+)$/, 'The snapshot $1 could not be checked.'],
  [/^快照(.+)缓存被破坏，清空缓存后再重试$/, 'The cache of snapshot $1 is damaged: clear the cache and try again.'],
  [/^快照(.+)未找到$/, 'Snapshot $1 was not found.'],
  [/^路径(.+)未找到$/, 'No run of this job holds $1.'],
  [/^路径(.+)之下的条目过多, 请选择其中的文件$/, 'Too many entries beneath $1: pick a file inside it.'],
  [/^不支持的备份类型: (.*)$/, 'Backups of type "$1" cannot be restored.'],
  [/^恢复失败: (.*)$/s, 'The restore failed: $1'],
  [/^备份任务\[(\d+)\]失败, 存储空间不足$/, 'Run $1 failed: the account has no storage space left.'],
  [/^备份任务\[(\d+)\]失败, 任务已经被删除$/, 'Run $1 failed: the job was deleted.'],
  [/^备份任务\[(\d+)\]失败, 任务在备份过程中尝试删除任务，可以继续删除或重新执行备份$/, 'Run $1 failed: the job was deleted while it ran. Delete it again, or run it again.'],
  [/^备份任务\[(\d+)\]失败, 数据库备份失败，请确保备份信息正确,(.*)$/s, 'Run $1 failed: the database dump failed; check the database settings. $2'],
  [/^备份任务\[(\d+)\]失败$/, 'Run $1 failed.'],
  [/^待备份目录错误: 路径中含有空字符$/, 'A folder to back up is wrong: the path holds a NUL character.'],
  [/^待备份目录错误: 不是绝对路径: (.*)$/s, 'A folder to back up is wrong: not a full path: $1'],
  [/^待备份目录错误: (.*)$/s, 'A folder to back up is wrong: $1'],
  [/^恢复目录错误: 路径中含有空字符$/, 'The restore folder is wrong: the path holds a NUL character.'],
  [/^恢复目录错误: 不是绝对路径: (.*)$/s, 'The restore folder is wrong: not a full path: $1'],
  [/^恢复路径错误: 路径中含有空字符$/, 'An entry to restore is wrong: the path holds a NUL character.'],
  [/^恢复路径错误: 不是绝对路径: (.*)$/s, 'An entry to restore is wrong: not a full path: $1'],
  [/^添加任务失败: (.*)$/s, 'The job could not be added: $1'],
  [/^保存配置失败: (.*)$/s, 'The settings could not be saved: $1'],
  [/^存储凭证失败: (.*)$/s, 'The credentials could not be stored: $1'],
  [/^发送http请求失败: (.*)$/s, 'The request to the account server failed: $1'],
  [/^读取返回内容失败: (.*)$/s, 'The account server\'s answer could not be read: $1'],
  [/^请求【(.*)】网络不可达$/, 'The network is unreachable for the request to $1.'],
  [/^初始化仓库失败:(.*)$/s, 'The repository could not be set up: $1'],
  [/^压缩数据库备份失败: (.*)$/s, 'The database dump could not be compressed: $1'],
  [/^安装包地址无效: (.*)$/, 'Not a valid package address: $1'],
  [/^安装包地址必须使用https: (.*)$/, 'The package address must use https: $1'],
  [/^安装包地址只能是http或https地址: (.*)$/, 'The package address must be an http or https address: $1'],
  [/^安装包损坏或含有不允许的内容，已删除: (.*)$/s, 'The package was damaged or held something not allowed; it was deleted: $1'],
  [/^客户端正在重启升级，已停止正在运行的(\d+)个备份或恢复任务$/, 'The agent restarts to update; it stopped $1 running backups or restores.'],
  // A restore while it runs, and its stop.
  [/^任务(\d+)没有正在运行的恢复$/, 'Run $1 has no restore running.'],
  [/^任务(\d+)没有恢复记录$/, 'Run $1 has no restore to show.'],
];

// The account server's and the agent's English messages, by their text in
// lower case.
const zhExact: Record<string, string> = {
  'task not found': '备份记录不存在',
  'not found': '未找到',
  '404 page not found': '页面不存在',
  'snapshot id not found': '快照 ID 未找到',
  unauthorized: '未认证',
};

// The console's words for a message, and whether they differ from it.
export function translate(msg: string): { text: string; translated: boolean } {
  if (!msg) return { text: msg, translated: false };
  const key = msg.trim();
  if (lang.get() === 'zh') {
    const hit = zhExact[key.toLowerCase()];
    return hit ? { text: hit, translated: true } : { text: msg, translated: false };
  }
  if (lang.get() !== 'en') return { text: msg, translated: false };
  const hit = exact[key];
  if (hit) return { text: hit, translated: true };
  for (const [re, words] of patterns) {
    const m = re.exec(key);
    if (m) return { text: words.replace(/\$(\d)/g, (_, i) => m[Number(i)] ?? ''), translated: true };
  }
  return { text: msg, translated: false };
}
