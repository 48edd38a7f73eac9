// Restoring a run's snapshot, or the entries ticked in it, into a folder of
// this host: the request, its progress and outcome as the agent pushes them,
// its stop, and where each entry lands. A restore goes on without the page:
// opening the run again asks the agent for its last record.
import { useEffect, useRef, useState } from 'preact/hooks';
import { SnapPath, get, send } from './api';
import { bytes } from './format';
import { t } from './i18n';
import { liveState, onLiveMessage } from './live';
import { errorText, Field, Msg } from './ui';

// Where a file of the snapshot lands when restored into target.
export function landing(target: string, original: string): string {
  const base = target.trim().replace(/\/+$/, '');
  return base + (original.startsWith('/') ? original : '/' + original);
}

// A restore's state as the dialog shows it. While it runs: the bytes
// written, and the selection's bytes and files when the agent knows them
// (then a percent and the time left, from the rate since the first record).
export type Outcome = {
  status: string;
  msg: string;
  detail: string;
  taskId?: number;
  percent?: number;
  done?: number;
  total?: number;
  files?: number;
  secondsLeft?: number;
};

interface RestoreRecord {
  task_id: number;
  status: string;
  progress: number;
  msg?: string;
  detail?: string;
  bytes_done?: number;
  bytes_total?: number;
  files_total?: number;
}

const num = (v: unknown) => (typeof v === 'number' && isFinite(v) ? v : undefined);

// The one place where what is ticked becomes the request's entries: each
// by the path the console shows, but a path that is no UTF-8 text by its
// exact bytes, percent-encoded, in `source_bytes`.
function restoreSource(picked: SnapPath[]): { source: string[]; source_bytes?: string[] } {
  const exact = (p: SnapPath) => p.q !== encodeURIComponent(p.path);
  const source = picked.filter((p) => !exact(p)).map((p) => p.path);
  const bytesOnly = picked.filter(exact).map((p) => p.q);
  return bytesOnly.length ? { source, source_bytes: bytesOnly } : { source };
}

// The restore of one run: its target folder, the request and its outcome.
export function useRestore(taskId: number) {
  const [target, setTargetNow] = useState('');
  const [err, setErr] = useState<unknown>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [busy, setBusy] = useState(false);
  // The first record with bytes of the running restore: the rate is
  // measured from it.
  const first = useRef<{ at: number; done: number } | null>(null);
  const show = (r: RestoreRecord) => {
    if (r.status !== 'running') {
      first.current = null;
      setOutcome({ status: r.status, msg: String(r.msg || ''), detail: typeof r.detail === 'string' ? r.detail : '', taskId });
      return;
    }
    const done = num(r.bytes_done);
    const total = num(r.bytes_total);
    const now = Date.now();
    if (done !== undefined && !first.current) first.current = { at: now, done };
    // The rate counts once it was measured over some seconds and bytes:
    // restic reads for a while before it writes the first file.
    let secondsLeft: number | undefined;
    if (first.current && done !== undefined && total !== undefined && now - first.current.at >= 3000 && done - first.current.done >= total / 100) {
      const rate = (done - first.current.done) / ((now - first.current.at) / 1000);
      secondsLeft = Math.max(0, (total - done) / rate);
    }
    setOutcome((prev) => ({
      status: 'running',
      msg: String(r.msg || ''),
      detail: '',
      taskId,
      percent: total !== undefined ? Math.max(prev?.percent ?? 0, num(r.progress) ?? 0) : undefined,
      done,
      total,
      files: num(r.files_total),
      secondsLeft,
    }));
  };
  useEffect(
    () =>
      onLiveMessage((m) => {
        if (m.kind === 'restore' && m.data?.task_id === taskId) show(m.data as RestoreRecord);
      }),
    [taskId],
  );
  // A restore of this run that still goes on, started before this page
  // (or this dialog) was opened.
  useEffect(() => {
    let gone = false;
    get<RestoreRecord>('/v1/restore/' + taskId).then(
      (r) => {
        if (!gone && r?.status === 'running') show(r);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [taskId]);
  const setTarget = (v: string) => {
    setTargetNow(v);
    setErr(null);
  };
  // Starts the restore of the picked entries (every entry when none); false
  // when it was refused before or by the agent.
  const start = async (picked: SnapPath[]): Promise<boolean> => {
    if (!target.trim()) {
      setErr(new Error(t('needTarget')));
      return false;
    }
    if (!target.trim().startsWith('/')) {
      setErr(new Error(t('needAbsolute')));
      return false;
    }
    setBusy(true);
    setErr(null);
    setOutcome(null);
    try {
      await send('POST', '/v1/restore', { task_id: taskId, target: target.trim(), ...restoreSource(picked) });
      first.current = null;
      setOutcome({ status: liveState.get() === 'on' ? 'running' : 'nolive', msg: '', detail: '', taskId });
      return true;
    } catch (e) {
      setErr(e);
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { target, setTarget, err, outcome, busy, start, running: outcome?.status === 'running' };
}

// The folder to restore into: typed, or picked with the folder browser.
export function TargetField({ restore, onPick }: { restore: ReturnType<typeof useRestore>; onPick: () => void }) {
  return (
    <Field id="target" label={t('restoreTo')} help={t('restoreHelp')}>
      <div class="pathbar">
        <input id="target" class="mono" aria-describedby="target-help" value={restore.target} onInput={(e) => restore.setTarget(e.currentTarget.value)} />
        <button type="button" onClick={onPick}>
          {t('pick')}
        </button>
      </div>
    </Field>
  );
}

// "about 3 min left".
function left(seconds: number): string {
  const s = Math.round(seconds);
  if (s < 60) return t('restoreLeft', { time: t('leftSeconds', { n: s }) });
  if (s < 3600) return t('restoreLeft', { time: t('leftMinutes', { n: Math.round(s / 60) }) });
  return t('restoreLeft', { time: t('leftHours', { h: Math.floor(s / 3600), m: Math.round((s % 3600) / 60) }) });
}

// A running restore: its bar (when the agent knows the selection's size),
// the bytes written and the time left, and its stop.
function Running({ outcome }: { outcome: Outcome }) {
  const [asking, setAsking] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [err, setErr] = useState<unknown>(null);
  const stop = async () => {
    setAsking(false);
    setStopping(true);
    setErr(null);
    try {
      await send('DELETE', '/v1/restore/' + outcome.taskId);
    } catch (e) {
      setErr(e);
      setStopping(false);
    }
  };
  const known = outcome.percent !== undefined;
  return (
    <div class="restore-run">
      {known && (
        <div class="bar" role="progressbar" aria-label={t('progress')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={outcome.percent}>
          <div style={{ width: outcome.percent + '%' }} />
        </div>
      )}
      <p class="runlog">
        {known && <b class="pct">{outcome.percent}% </b>}
        {outcome.done === undefined
          ? t('restoreStarted')
          : outcome.total !== undefined
            ? t('restoreWrittenOf', { done: bytes(outcome.done), total: bytes(outcome.total), files: outcome.files ?? 0 })
            : t('restoreWritten', { done: bytes(outcome.done) })}
        {outcome.secondsLeft !== undefined && <> · {left(outcome.secondsLeft)}</>}
      </p>
      <p class="help">{t('restoreGoesOn')}</p>
      {outcome.taskId !== undefined &&
        (asking ? (
          <div class="confirm" role="alertdialog" aria-label={t('restoreStopAsk')}>
            <p>{t('restoreStopAsk')}</p>
            <button type="button" class="danger" onClick={stop}>
              {t('restoreStopYes')}
            </button>{' '}
            <button type="button" onClick={() => setAsking(false)}>
              {t('restoreStopNo')}
            </button>
          </div>
        ) : (
          <button type="button" disabled={stopping} onClick={() => setAsking(true)}>
            {stopping ? t('restoreStopping') : t('restoreStop')}
          </button>
        ))}
      {err !== null && <p class="bad">{errorText(err)}</p>}
    </div>
  );
}

export function RestoreOutcome({ outcome }: { outcome: Outcome | null }) {
  return (
    <div class="outcome" role="status" aria-live="polite">
      {outcome?.status === 'running' && <Running outcome={outcome} />}
      {outcome?.status === 'nolive' && <span>{t('restoreNoLive')}</span>}
      {(outcome?.status === 'success' || outcome?.status === 'fail') && (
        <>
          <span class={outcome.status === 'success' ? 'ok' : 'bad'}>
            {outcome.status === 'success' ? t('restoreDone') : t('restoreFailed')}
            {outcome.msg && (
              <>
                {': '}
                <Msg text={outcome.msg} />
              </>
            )}
          </span>
          {outcome.detail && <p class="detail mono">{outcome.detail}</p>}
        </>
      )}
    </div>
  );
}
