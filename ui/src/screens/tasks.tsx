import { useEffect, useState } from 'preact/hooks';
import { Job, SnapshotEntry, TaskResult, get, qs, send, snapPath } from '../api';
import { Explorer } from '../explorer';
import { bytes, short, when } from '../format';
import { t } from '../i18n';
import { onRunEnded } from '../progress';
import { go } from '../route';
import { landing, RestoreOutcome, TargetField, useRestore } from '../restore';
import { Msg, Pager, Problem, useLatest } from '../ui';
import { filesPath } from './files';

const PER_PAGE = 10;
type RunsPage = { total_count: number; data: TaskResult[] };
// The agent lists a snapshot 100 entries a page, and gives the number of
// entries of the whole listing beside the page.
const LISTING_PAGE = 100;

// The API server pages a job's runs oldest first; the console shows the
// newest first. Its count comes first, then the one or two pages of the
// server that hold the console's page, cut to it and turned round.
async function newestFirst(jobId: number, p: number): Promise<RunsPage> {
  const url = (page: number, per_page: number) => '/v1/job/' + jobId + '/tasks' + qs({ page, per_page });
  const total = Number((await get<RunsPage>(url(1, 1))).total_count) || 0;
  const end = total - (p - 1) * PER_PAGE;
  if (end <= 0) return { total_count: total, data: [] };
  const start = Math.max(0, end - PER_PAGE);
  const first = Math.floor(start / PER_PAGE) + 1;
  const last = Math.floor((end - 1) / PER_PAGE) + 1;
  const pages: RunsPage[] = [];
  for (let q = first; q <= last; q++) pages.push(await get<RunsPage>(url(q, PER_PAGE)));
  const rows = pages.flatMap((x) => x.data || []);
  const offset = (first - 1) * PER_PAGE;
  return { total_count: total, data: rows.slice(start - offset, end - offset).reverse() };
}

// A snapshot entry's type in the console's words; an unusual one as it came.
function kindWord(type: string) {
  return type === 'dir' ? t('kindDir') : type === 'file' ? t('kindFile') : type === 'symlink' ? t('kindSymlink') : type;
}

function statusWord(s: string) {
  return s === 'success' ? t('stSuccess') : s === 'fail' ? t('stFail') : s === 'running' ? t('stRunning') : s;
}

export function Tasks({ jobId }: { jobId: number }) {
  const [job, setJob] = useState<Job | null>(null);
  const [p, setP] = useState(1);
  const [list, setList] = useState<RunsPage | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const [delErr, setDelErr] = useState<unknown>(null);
  const latest = useLatest();
  const load = async () => {
    const current = latest();
    setErr(null);
    try {
      const l = await newestFirst(jobId, p);
      if (current()) setList(l);
    } catch (e) {
      if (current()) setErr(e);
    }
  };
  useEffect(() => {
    get<Job>('/v1/job/' + jobId).then(setJob, () => {});
  }, [jobId]);
  useEffect(() => {
    load();
    return onRunEnded((id) => id === jobId && load());
  }, [jobId, p]);

  const del = async (id: number) => {
    if (!confirm(t('confirmDeleteTask', { id }))) return;
    setDelErr(null);
    try {
      await send('DELETE', '/v1/task/' + id);
      load();
    } catch (e) {
      setDelErr(e);
    }
  };
  const rows = list?.data ?? [];
  return (
    <section class="card">
      <button type="button" class="link" onClick={() => go('/jobs')}>
        ← {t('back')}
      </button>
      <h1>{t('tasksTitle', { name: job?.job_name || '#' + jobId })}</h1>
      <Problem error={err} retry={load} />
      <Problem error={delErr} />
      {list && rows.length === 0 && <p class="muted">{t('noTasks')}</p>}
      {rows.length > 0 && (
        <div class="scroll">
          <table class="tasks">
            <thead>
              <tr>
                <th>{t('taskId')}</th>
                <th>{t('state')}</th>
                <th>{t('started')}</th>
                <th>{t('files')}</th>
                <th>{t('bytes')}</th>
                <th>{t('snapshot')}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.task_id} data-task={r.task_id}>
                  <td>
                    <a href={'#/task/' + r.task_id}>{r.task_id}</a>
                  </td>
                  <td>
                    <span class={'badge ' + r.status}>{statusWord(r.status)}</span>
                  </td>
                  <td>{when(r.created_at)}</td>
                  <td class="num">{r.new_file_count}</td>
                  <td class="num">{bytes(r.new_data_size)}</td>
                  <td class="mono">{short(r.snapshot_hash)}</td>
                  <td class="row-actions">
                    {r.snapshot_hash && (
                      <button type="button" onClick={() => go(filesPath(r.task_id))}>
                        {t('browse')}
                      </button>
                    )}
                    <button type="button" class="danger" onClick={() => del(r.task_id)}>
                      {t('del')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {list && <Pager page={p} pages={Math.ceil(list.total_count / PER_PAGE)} onPage={setP} />}
    </section>
  );
}

export function TaskDetail({ taskId }: { taskId: number }) {
  const [r, setR] = useState<TaskResult | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const load = () => {
    setErr(null);
    get<TaskResult>('/v1/task/' + taskId).then(setR, setErr);
  };
  useEffect(load, [taskId]);
  return (
    <section class="card">
      <button type="button" class="link" onClick={() => (r ? go('/job/' + r.job_id + '/tasks') : history.back())}>
        ← {t('back')}
      </button>
      <h1>{t('taskTitle', { id: taskId })}</h1>
      <Problem error={err} retry={load} />
      {r && (
        <>
          <dl class="facts">
            <dt>{t('state')}</dt>
            <dd>
              <span class={'badge ' + r.status}>{statusWord(r.status)}</span>
            </dd>
            <dt>{t('progress')}</dt>
            <dd>{r.progress}%</dd>
            <dt>{t('started')}</dt>
            <dd>{when(r.created_at)}</dd>
            <dt>{t('done')}</dt>
            <dd>{when(r.updated_at)}</dd>
            <dt>{t('files')}</dt>
            <dd>{r.new_file_count}</dd>
            <dt>{t('bytes')}</dt>
            <dd>{bytes(r.new_data_size)}</dd>
            <dt>{t('snapshot')}</dt>
            <dd class="mono">{r.snapshot_hash || '—'}</dd>
            <dt>{t('log')}</dt>
            <dd class="pre">{r.log ? <Msg text={r.log} /> : '—'}</dd>
          </dl>
          {r.snapshot_hash && (
            <button type="button" class="primary" onClick={() => go(filesPath(taskId))}>
              {t('browse')}
            </button>
          )}
        </>
      )}
    </section>
  );
}

export function Browse({ taskId }: { taskId: number }) {
  const [task, setTask] = useState<TaskResult | null>(null);
  const [p, setP] = useState(1);
  const [pageData, setPageData] = useState<{ data: SnapshotEntry[]; pages: number } | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const [sel, setSel] = useState<Set<string>>(new Set());
  const [picking, setPicking] = useState(false);
  const r = useRestore(taskId);

  const loadTask = () => {
    setErr(null);
    get<TaskResult>('/v1/task/' + taskId).then(setTask, setErr);
  };
  useEffect(loadTask, [taskId]);
  const latestPage = useLatest();
  const loadPage = async () => {
    if (!task?.snapshot_hash) return;
    const current = latestPage();
    setErr(null);
    try {
      const d = await get<{ data: SnapshotEntry[] | null; pages: number }>('/v1/snapshot2' + qs({ snapshot: task.snapshot_hash, curPage: p }));
      if (current()) setPageData({ data: d.data || [], pages: Number(d.pages) || 0 });
    } catch (e) {
      if (current()) setErr(e);
    }
  };
  useEffect(() => {
    loadPage();
  }, [task, p]);

  const toggle = (path: string) => {
    const s = new Set(sel);
    if (s.has(path)) s.delete(path);
    else s.add(path);
    setSel(s);
  };
  const restore = (e: Event) => {
    e.preventDefault();
    r.start([...sel].map((p) => snapPath(p)));
  };

  return (
    <section class="card">
      <button type="button" class="link" onClick={() => (task ? go('/job/' + task.job_id + '/tasks') : history.back())}>
        ← {t('back')}
      </button>
      <h1>{t('browseTitle', { id: taskId })}</h1>
      <p>
        <a href={'#' + filesPath(taskId)}>{t('folderView')}</a>
      </p>
      <Problem error={err} retry={task ? loadPage : loadTask} />
      {task && !task.snapshot_hash && <p class="muted">{t('noSnapshot')}</p>}
      {task?.snapshot_hash && !pageData && !err && <p class="muted">{t('loading')}</p>}
      {pageData && (
        <>
          <p class="mono muted">
            {t('snapshot')} {task?.snapshot_hash}
          </p>
          <div class="scroll">
            <table class="files">
              <thead>
                <tr>
                  <th />
                  <th>{t('path')}</th>
                  <th>{t('kind')}</th>
                  <th>{t('size')}</th>
                </tr>
              </thead>
              <tbody>
                {pageData.data.map((f) => (
                  <tr key={f.path}>
                    <td>
                      <input type="checkbox" id={'f-' + f.path} aria-label={t('selectRow', { path: f.path })} checked={sel.has(f.path)} onChange={() => toggle(f.path)} />
                    </td>
                    <td class="mono">
                      <label for={'f-' + f.path}>{f.path}</label>
                    </td>
                    <td class="kind">{kindWord(f.type)}</td>
                    <td class="num">{f.type === 'dir' ? '' : bytes(f.size)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <Pager page={p} pages={Math.ceil(pageData.pages / LISTING_PAGE)} hasNext={pageData.data.length >= LISTING_PAGE} onPage={setP} />
          <form class="restore" onSubmit={restore}>
            <p>
              {sel.size ? t('selected', { n: sel.size }) : t('selectNoneAll')}{' '}
              {sel.size > 0 && (
                <button type="button" class="link" onClick={() => setSel(new Set())}>
                  {t('clearSel')}
                </button>
              )}
            </p>
            <TargetField restore={r} onPick={() => setPicking(true)} />
            {r.target.trim().startsWith('/') && <Landing target={r.target} sel={[...sel]} />}
            <Problem error={r.err} />
            <RestoreOutcome outcome={r.outcome} />
            <button type="submit" class="primary" disabled={r.busy || r.running}>
              {t('restore')}
            </button>
          </form>
        </>
      )}
      {picking && (
        <Explorer
          start={r.target || '/'}
          onClose={() => setPicking(false)}
          onPick={(d) => {
            setPicking(false);
            r.setTarget(d);
          }}
        />
      )}
    </section>
  );
}

const LANDING_SHOWN = 3;

function Landing({ target, sel }: { target: string; sel: string[] }) {
  if (sel.length === 0) return <p class="landing muted">{t('landsWhole', { where: landing(target, '/…') })}</p>;
  return (
    <div class="landing">
      <span class="muted">{t('landsAt')}</span>
      <ul class="mono">
        {sel.slice(0, LANDING_SHOWN).map((p) => (
          <li key={p}>{landing(target, p)}</li>
        ))}
        {sel.length > LANDING_SHOWN && <li class="muted">{t('andMore', { n: sel.length - LANDING_SHOWN })}</li>}
      </ul>
    </div>
  );
}
