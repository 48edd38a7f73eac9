import { useEffect, useState } from 'preact/hooks';
import { get, send } from '../api';
import { bytes } from '../format';
import { t } from '../i18n';
import { Field, Problem } from '../ui';

interface Status {
  inited: boolean;
  device_uuid: string;
}
interface Info {
  username: string;
  storage_size: number;
  used_size: number;
  hostname: string;
  device_uuid: string;
  client_version: string;
  git_rev: string;
}

export function Host() {
  const [status, setStatus] = useState<Status | null>(null);
  const [info, setInfo] = useState<Info | null>(null);
  const [verdict, setVerdict] = useState<string>('');
  const [err, setErr] = useState<unknown>(null);
  const [uuid, setUuid] = useState('');
  const [busy, setBusy] = useState(false);
  const [bindErr, setBindErr] = useState<unknown>(null);

  const load = async () => {
    setErr(null);
    try {
      const s = await get<Status>('/v1/device/status');
      setStatus(s);
      setUuid(s.device_uuid || '');
      if (s.inited) {
        setInfo(await get<Info>('/v1/info'));
        get<{ verdict: string }>('/v1/device/verdict')
          .then((v) => setVerdict(v.verdict))
          .catch(() => setVerdict(''));
      }
    } catch (e) {
      setErr(e);
    }
  };
  useEffect(() => {
    load();
  }, []);

  const bind = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setBindErr(null);
    try {
      await send('POST', '/v1/device/init', { device_uuid: uuid.trim() });
      await load();
    } catch (e) {
      setBindErr(e);
    } finally {
      setBusy(false);
    }
  };

  const used = info ? Math.min(100, info.storage_size > 0 ? (info.used_size / info.storage_size) * 100 : 0) : 0;
  return (
    <section class="card">
      <h1>{t('hostTitle')}</h1>
      <Problem error={err} retry={load} />
      {!status && !err && <p class="muted">{t('loading')}</p>}
      {status && !status.inited && (
        <form onSubmit={bind}>
          <p>{t('notBound')}</p>
          <Field id="device-uuid" label={t('deviceUuid')} help={t('deviceUuidHelp')}>
            <input id="device-uuid" aria-describedby="device-uuid-help" value={uuid} onInput={(e) => setUuid(e.currentTarget.value)} />
          </Field>
          <Problem error={bindErr} />
          <button type="submit" class="primary" disabled={busy}>
            {busy ? t('binding') : t('bind')}
          </button>
        </form>
      )}
      {status?.inited && info && (
        <dl class="facts">
          <dt>{t('state')}</dt>
          <dd>
            <span class="badge ok">{t('bound')}</span>
          </dd>
          <dt>{t('account')}</dt>
          <dd>{info.username}</dd>
          <dt>{t('storage')}</dt>
          <dd>
            <div class="bar" role="img" aria-label={t('storageOf', { used: bytes(info.used_size), total: bytes(info.storage_size) })}>
              <div style={{ width: used + '%' }} />
            </div>
            {t('storageOf', { used: bytes(info.used_size), total: bytes(info.storage_size) })}
          </dd>
          <dt>{t('hostname')}</dt>
          <dd>{info.hostname}</dd>
          <dt>{t('deviceUuid')}</dt>
          <dd class="mono">{info.device_uuid}</dd>
          <dt>{t('osVerdict')}</dt>
          <dd>{verdict === 'YES' ? t('osMatches') : verdict === 'NO' ? t('osDiffers') : '—'}</dd>
          <dt>{t('clientVersion')}</dt>
          <dd class="mono">
            {info.client_version} ({info.git_rev})
          </dd>
        </dl>
      )}
    </section>
  );
}
