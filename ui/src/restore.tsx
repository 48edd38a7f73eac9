// Restoring a run's snapshot, or the entries ticked in it, into a folder of
// this host: the request, its outcome as the agent pushes it, and where each
// entry lands.
import { useEffect, useState } from 'preact/hooks';
import { SnapPath, send } from './api';
import { t } from './i18n';
import { liveState, onLiveMessage } from './live';
import { Field, Msg } from './ui';

// Where a file of the snapshot lands when restored into target.
export function landing(target: string, original: string): string {
  const base = target.trim().replace(/\/+$/, '');
  return base + (original.startsWith('/') ? original : '/' + original);
}

export type Outcome = { status: string; msg: string; detail: string };

// The one place where what is ticked becomes the request's entries: each
// by the path the console shows.
function restoreSource(picked: SnapPath[]): string[] {
  return picked.map((p) => p.path);
}

// The restore of one run: its target folder, the request and its outcome.
export function useRestore(taskId: number) {
  const [target, setTargetNow] = useState('');
  const [err, setErr] = useState<unknown>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(
    () =>
      onLiveMessage((m) => {
        if (m.kind === 'restore' && m.data?.task_id === taskId) {
          setOutcome({ status: m.data.status, msg: String(m.data.msg || ''), detail: typeof m.data.detail === 'string' ? m.data.detail : '' });
        }
      }),
    [taskId],
  );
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
      await send('POST', '/v1/restore', { task_id: taskId, target: target.trim(), source: restoreSource(picked) });
      setOutcome({ status: liveState.get() === 'on' ? 'running' : 'nolive', msg: '', detail: '' });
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

export function RestoreOutcome({ outcome }: { outcome: Outcome | null }) {
  return (
    <div class="outcome" role="status" aria-live="polite">
      {outcome?.status === 'running' && <span>{t('restoreStarted')}</span>}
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
