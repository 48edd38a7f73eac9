import { useEffect, useState } from 'preact/hooks';
import { get, qs, send } from '../api';
import { t } from '../i18n';
import { onLiveMessage } from '../live';
import { Msg, Problem } from '../ui';

function newer(a: string, b: string): boolean {
  const n = (v: string) => v.replace(/^v/i, '').split(/[.-]/).map((x) => parseInt(x, 10) || 0);
  const x = n(a);
  const y = n(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

export function Update() {
  const [current, setCurrent] = useState('');
  const [found, setFound] = useState<{ version_number: string; package_url: string } | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [prog, setProg] = useState<{ status: string; progress: number; msg: string } | null>(null);

  useEffect(() => {
    get<{ client_version: string }>('/v1/info').then((i) => setCurrent(i.client_version), () => {});
    return onLiveMessage((m) => {
      if (m.kind === 'update' && m.data) setProg({ status: m.data.status, progress: Number(m.data.progress) || 0, msg: m.data.msg || '' });
    });
  }, []);

  const check = async () => {
    setBusy(true);
    setErr(null);
    try {
      setFound(await get('/v1/update/check' + qs({ os_family: 'linux' })));
    } catch (e) {
      setErr(e);
    } finally {
      setBusy(false);
    }
  };
  const start = async () => {
    if (!found) return;
    setErr(null);
    try {
      await send('POST', '/v1/updates', { file_url: found.package_url });
      setProg({ status: 'running', progress: 0, msg: '' });
    } catch (e) {
      setErr(e);
    }
  };

  const isNewer = !!found && !!current && newer(found.version_number, current);
  const running = prog?.status === 'running';
  const failed = !!prog && prog.status !== 'running' && prog.status !== 'success';
  return (
    <section class="card">
      <h1>{t('updateTitle')}</h1>
      <dl class="facts">
        <dt>{t('current')}</dt>
        <dd class="mono">{current || '—'}</dd>
        <dt>{t('latest')}</dt>
        <dd class="mono">{found?.version_number || '—'}</dd>
      </dl>
      {found && <p class="verdict">{isNewer ? t('newer') : t('upToDate')}</p>}
      <Problem error={err} retry={check} />
      <div class={'run update-run ' + (prog ? (failed ? 'fail' : prog.status) : 'idle')} role="group" aria-label={t('progress')}>
        {prog && (
          <>
            <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={prog.progress}>
              <div style={{ width: prog.progress + '%' }} />
            </div>
            <p class={'runlog' + (failed ? ' bad' : '')} role={failed ? 'alert' : undefined}>
              <b class="pct">{prog.progress}%</b> {running ? t('updating') : prog.status === 'success' ? t('updateDone') : t('updateFailed')}
              {prog.msg && (
                <>
                  {': '}
                  <Msg text={prog.msg} />
                </>
              )}
            </p>
          </>
        )}
      </div>
      <div class="actions">
        <button type="button" disabled={busy || running} onClick={check}>
          {busy ? t('checking') : t('checkUpdate')}
        </button>
        {isNewer && (
          <button type="button" class="primary" disabled={running} onClick={start}>
            {t('startUpdate')}
          </button>
        )}
      </div>
    </section>
  );
}
