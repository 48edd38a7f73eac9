import { useEffect, useState } from 'preact/hooks';
import { ApiError, Job, TaskResult, jobSources, page, qs, send } from '../api';
import { bytes } from '../format';
import { t } from '../i18n';
import { onResync } from '../live';
import { RunProgress, onRunEnded, runStarted, runs } from '../progress';
import { go } from '../route';
import { useSignal } from '../state';
import { Msg, Pager, Problem } from '../ui';

const PER_PAGE = 20;

export function schedule(j: Job): string {
  switch (j.schedule_type) {
    case 'interval':
      return t('everyMin', { n: j.cron_interval || '?' });
    case 'realtime':
      return t('schedRealtime');
    case 'none':
      return t('schedNone');
    default:
      return [j.cron_second, j.cron_minute, j.cron_hour, j.cron_day, j.cron_month, j.cron_week].map((f) => f || '*').join(' ');
  }
}

export function Jobs() {
  const [p, setP] = useState(1);
  const [list, setList] = useState<{ data: Job[]; total: number } | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const load = async () => {
    try {
      setList(await page<Job>('/v1/jobs' + qs({ page: p, per_page: PER_PAGE })));
      setErr(null);
    } catch (e) {
      setErr(e);
    }
  };
  useEffect(() => {
    load();
    const a = onRunEnded(() => load());
    const b = onResync(() => load());
    return () => {
      a();
      b();
    };
  }, [p]);
  // The agent marks a job idle a moment after its run's last record, and
  // scheduled runs send none here: ask again while any job is running.
  useEffect(() => {
    if (!list?.data.some((j) => j.status === 'running')) return;
    const timer = setTimeout(load, 2000);
    return () => clearTimeout(timer);
  }, [list]);

  const jobs = list?.data.filter((j) => !j.deleted) ?? [];
  return (
    <section>
      <div class="head">
        <h1>{t('jobsTitle')}</h1>
        <button type="button" class="primary" onClick={() => go('/job/new')}>
          {t('newJob')}
        </button>
      </div>
      <Problem error={err} retry={load} />
      {!list && !err && <p class="muted">{t('loading')}</p>}
      {list && jobs.length === 0 && <p class="card muted">{t('noJobs')}</p>}
      <ul class="jobs">
        {jobs.map((j) => (
          <JobCard key={j.id} job={j} reload={load} />
        ))}
      </ul>
      {list && <Pager page={p} pages={Math.ceil(list.total / PER_PAGE)} onPage={setP} />}
    </section>
  );
}

function JobCard({ job, reload }: { job: Job; reload: () => void }) {
  const all = useSignal(runs);
  const run = all[job.id];
  const [err, setErr] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const active = run && !run.ended;
  const state = !job.is_enabled ? 'paused' : active || job.status === 'running' ? 'running' : 'idle';

  const act = async (f: () => Promise<void>) => {
    setBusy(true);
    setErr(null);
    setNote('');
    try {
      await f();
    } catch (e) {
      setErr(e);
    } finally {
      setBusy(false);
    }
  };
  const runNow = () =>
    act(async () => {
      runStarted(job.id);
      const first = await send<TaskResult>('POST', `/v1/job/${job.id}/run`).catch((e) => {
        runs.set(Object.fromEntries(Object.entries(runs.get()).filter(([k]) => Number(k) !== job.id)));
        throw e;
      });
      if (first) runStarted(job.id, first);
    });
  const del = () => {
    const name = job.job_name || '#' + job.id;
    if (!confirm(t('confirmDeleteJob', { name: name.length > 100 ? name.slice(0, 100) + '…' : name }))) return;
    act(async () => {
      try {
        await send('DELETE', `/v1/job/${job.id}`);
        reload();
      } catch (e) {
        if (e instanceof ApiError && e.code === 100400 && (active || job.status === 'running')) setNote(t('deleteRunningNote'));
        throw e;
      }
    });
  };
  const toggle = () =>
    act(async () => {
      await send('PUT', `/v1/job/${job.id}`, { job_status: job.is_enabled ? 'disabled' : 'enabled' });
      reload();
    });

  const sources = jobSources(job);
  return (
    <li class="card job" data-job={job.id}>
      <div class="job-head">
        <h2>{job.job_name || '#' + job.id}</h2>
        <span class={'badge ' + state} data-state={state}>
          {t(state === 'paused' ? 'statusPaused' : state === 'running' ? 'statusRunning' : 'statusIdle')}
        </span>
      </div>
      <dl class="facts small">
        <dt>{t('sources')}</dt>
        <dd class="mono">{sources.join(', ') || '—'}</dd>
        <dt>{t('schedule')}</dt>
        <dd>{schedule(job)}</dd>
      </dl>
      <RunBox run={run} />
      {note && <p class="notice">{note}</p>}
      <Problem error={err} />
      <div class="actions">
        <button type="button" class="primary" disabled={busy || active || !job.is_enabled} onClick={runNow}>
          {t('runNow')}
        </button>
        <button type="button" onClick={() => go(`/job/${job.id}/tasks`)}>
          {t('tasks')}
        </button>
        <button type="button" onClick={() => go(`/job/${job.id}/edit`)}>
          {t('edit')}
        </button>
        <button type="button" disabled={busy} onClick={toggle}>
          {job.is_enabled ? t('pause') : t('resume')}
        </button>
        <button type="button" class="danger" disabled={busy} onClick={del}>
          {t('del')}
        </button>
      </div>
    </li>
  );
}

// Always the same size, whatever it shows, so nothing below moves while a
// run reports.
function RunBox({ run }: { run?: RunProgress }) {
  if (!run) return <div class="run idle" aria-hidden="true" />;
  // While it runs, what is done so far; at its end, what was new.
  const showDone = !run.ended && run.status !== 'success' && run.status !== 'fail';
  const st = run.status === 'success' ? t('stSuccess') : run.status === 'fail' ? t('stFail') : run.status === 'starting' ? t('stStarting') : t('stRunning');
  return (
    <div class={'run ' + run.status} role="group" aria-label={t('progress')}>
      <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={run.percent}>
        <div style={{ width: run.percent + '%' }} />
      </div>
      <div class="figures">
        <span>
          <b class="pct">{run.percent}%</b>
        </span>
        <span>
          {showDone && run.filesDone >= 0 ? t('filesDone') : t('files')}: <b>{showDone && run.filesDone >= 0 ? run.filesDone : run.files}</b>
        </span>
        <span>
          {t('read')}: <b>{bytes(run.read)}</b>
        </span>
        <span>
          {showDone && run.bytesDone >= 0 ? t('bytesDone') : t('bytes')}: <b>{bytes(showDone && run.bytesDone >= 0 ? run.bytesDone : run.bytes)}</b>
        </span>
        <span>
          {t('speed')}: <b>{run.ended ? '—' : bytes(Math.round(run.speed)) + '/s'}</b>
        </span>
        <span>
          {t('state')}: <b class="run-state">{st}</b>
        </span>
      </div>
      {!showDone && !run.log && run.changed >= 0 ? (
        <p class="runlog runsum">
          {run.unchanged >= 0 ? t('runFilesAll', { new: run.files, changed: run.changed, unchanged: run.unchanged }) : t('runFiles', { new: run.files, changed: run.changed })}
        </p>
      ) : (
        <p class="runlog" title={run.log}>
          {run.log && <Msg text={run.log} />}
        </p>
      )}
    </div>
  );
}
