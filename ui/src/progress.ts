// Progress of the backups this session started, by job id, kept while the
// user moves between screens. Speed is worked out here from the growth of
// the new data between two records.
import type { TaskResult } from './api';
import { onLiveMessage } from './live';
import { signal } from './state';

export interface RunProgress {
  jobId: number;
  taskId: number;
  percent: number;
  status: string; // "starting", "running", "success", "fail"
  log: string;
  files: number;
  bytes: number; // new data
  read: number; // bytes read so far
  // Files and bytes done so far, while the agent reports them (-1: not told).
  filesDone: number;
  bytesDone: number;
  // At its end, the files restic found changed and unchanged (-1: not told).
  changed: number;
  unchanged: number;
  speed: number; // bytes read per second, 0 when unknown
  at: number;
  ended: boolean;
}

export const runs = signal<Record<number, RunProgress>>({});
const ended = new Set<(jobId: number) => void>();

export function onRunEnded(f: (jobId: number) => void) {
  ended.add(f);
  return () => ended.delete(f);
}

export function runStarted(jobId: number, first?: TaskResult) {
  update(jobId, { status: 'starting', percent: 0, log: '', files: 0, bytes: 0, read: 0, filesDone: -1, bytesDone: -1, changed: -1, unchanged: -1, speed: 0, taskId: 0, ended: false }, first);
}

function update(jobId: number, base: Partial<RunProgress> | null, r?: TaskResult) {
  const now = Date.now();
  // A record of another task is another run of the job: nothing of the
  // earlier one carries over (records of one run may come out of order, so
  // the task id decides, not the status).
  const last = base ? undefined : runs.get()[jobId];
  const prev = last && r?.task_id && last.taskId && r.task_id !== last.taskId ? undefined : last;
  const next: RunProgress = {
    jobId,
    taskId: 0,
    percent: 0,
    status: 'running',
    log: '',
    files: 0,
    bytes: 0,
    read: 0,
    filesDone: -1,
    bytesDone: -1,
    changed: -1,
    unchanged: -1,
    speed: 0,
    at: now,
    ended: false,
    ...prev,
    ...base,
  };
  if (r) {
    // A run's percent never goes back, whatever order its records come in.
    const pct = Math.max(0, Math.min(100, Number(r.progress) || 0));
    next.percent = prev && !prev.ended ? Math.max(pct, prev.percent) : pct;
    next.status = r.status || next.status;
    next.log = r.log || '';
    if (r.task_id) next.taskId = r.task_id;
    const files = Number(r.new_file_count) || 0;
    const bytes = Number(r.new_data_size) || 0;
    const read = Number(r.last_data_size) || 0;
    if (prev && read > prev.read && now > prev.at) {
      const inst = ((read - prev.read) * 1000) / (now - prev.at);
      next.speed = prev.speed ? prev.speed * 0.5 + inst * 0.5 : inst;
    }
    next.read = Math.max(read, prev?.read || 0);
    next.files = Math.max(files, prev?.files || 0);
    next.bytes = Math.max(bytes, prev?.bytes || 0);
    const done = r as TaskResult & { files_done?: unknown; bytes_done?: unknown; files_changed?: unknown; files_unmodified?: unknown };
    if (typeof done.files_done === 'number') next.filesDone = Math.max(done.files_done, prev?.filesDone ?? -1);
    if (typeof done.bytes_done === 'number') next.bytesDone = Math.max(done.bytes_done, prev?.bytesDone ?? -1);
    if (typeof done.files_changed === 'number') next.changed = Math.max(done.files_changed, prev?.changed ?? -1);
    if (typeof done.files_unmodified === 'number') next.unchanged = Math.max(done.files_unmodified, prev?.unchanged ?? -1);
    next.ended = (r.status === 'success' || r.status === 'fail') && next.percent >= 100;
    if (r.status === 'fail' && next.percent < 100 && r.log) next.ended = false;
  }
  next.at = now;
  runs.set({ ...runs.get(), [jobId]: next });
  if (next.ended) for (const f of [...ended]) f(jobId);
}

onLiveMessage((m) => {
  if (m.kind !== 'backup' || !m.data || typeof m.data.job_id !== 'number') return;
  update(m.data.job_id, null, m.data as TaskResult);
});

export function forget(jobId: number) {
  const all = { ...runs.get() };
  delete all[jobId];
  runs.set(all);
}
