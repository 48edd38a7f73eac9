import { useEffect, useState } from 'preact/hooks';
import { Job, get, jobSources, send } from '../api';
import { Explorer } from '../explorer';
import { t } from '../i18n';
import { go } from '../route';
import { Field, Problem } from '../ui';

type Sched = 'cron' | 'interval' | 'realtime' | 'none';
// Long enough for any name a person gives a job; the jobs screen shows it whole.
export const JOB_NAME_MAX = 100;
const CRON = ['cron_second', 'cron_minute', 'cron_hour', 'cron_day', 'cron_month', 'cron_week'] as const;
const CRON_LABEL = ['cronSecond', 'cronMinute', 'cronHour', 'cronDay', 'cronMonth', 'cronWeek'] as const;
const DB = [
  ['databasename', 'dbName'],
  ['username', 'dbUser'],
  ['host', 'dbHost'],
  ['port', 'dbPort'],
  ['pwd', 'dbPwd'],
] as const;

interface Form {
  job_name: string;
  db: boolean;
  file_type: string;
  source: string[];
  schedule_type: Sched;
  cron: string[];
  cron_interval: string;
  reserve_day: string;
  databasename: string;
  username: string;
  host: string;
  port: string;
  pwd: string;
}

const blank: Form = {
  job_name: '',
  db: false,
  file_type: 'mysql',
  source: [],
  schedule_type: 'none',
  cron: ['0', '0', '2', '*', '*', '*'],
  cron_interval: '60',
  reserve_day: '',
  databasename: '',
  username: '',
  host: '127.0.0.1',
  port: '3306',
  pwd: '',
};

function fromJob(j: Job): Form {
  const s = j.schedule_type;
  const db = j.file_type === 'mysql' || j.file_type === 'sqlserver';
  return {
    ...blank,
    job_name: j.job_name,
    db,
    file_type: db ? j.file_type : 'mysql',
    source: jobSources(j),
    schedule_type: s === 'interval' || s === 'realtime' || s === 'none' ? s : 'cron',
    cron: CRON.map((k, i) => j[k] || blank.cron[i]),
    cron_interval: j.cron_interval || blank.cron_interval,
    reserve_day: j.reserve_day ? String(j.reserve_day) : '',
    databasename: j.databasename,
    username: j.username,
    host: j.host || blank.host,
    port: j.port || blank.port,
    pwd: j.pwd,
  };
}

export function JobEdit({ id }: { id?: number }) {
  const [f, setF] = useState<Form | null>(id ? null : blank);
  const [loadErr, setLoadErr] = useState<unknown>(null);
  const [err, setErr] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);
  const load = () => {
    setLoadErr(null);
    get<Job>('/v1/job/' + id).then((j) => setF(fromJob(j)), setLoadErr);
  };
  useEffect(() => {
    if (id) load();
  }, [id]);

  if (!f) {
    return (
      <section class="card">
        <Problem error={loadErr} retry={load} />
        {!loadErr && <p class="muted">{t('loading')}</p>}
      </section>
    );
  }
  const set = (patch: Partial<Form>) => setF({ ...f, ...patch });
  const submit = async (e: Event) => {
    e.preventDefault();
    if (f.source.length === 0) {
      setErr(new Error(t('noSources')));
      return;
    }
    const body: Record<string, unknown> = {
      job_name: f.job_name.trim(),
      job_type: f.db ? 'database' : 'file',
      source: f.source,
      schedule_type: f.schedule_type,
      cron_interval: f.schedule_type === 'interval' ? f.cron_interval.trim() : '',
      reserve_day: Number(f.reserve_day) || 0,
      file_type: f.db ? f.file_type : '',
    };
    CRON.forEach((k, i) => (body[k] = f.schedule_type === 'cron' ? f.cron[i].trim() : ''));
    if (f.db) for (const [k] of DB) body[k] = f[k].trim();
    setBusy(true);
    setErr(null);
    try {
      if (id) {
        delete body.job_type;
        await send('PUT', '/v1/job/' + id, body);
      } else {
        await send('POST', '/v1/job', body);
      }
      go('/jobs');
    } catch (e) {
      setErr(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card">
      <h1>{id ? t('jobFormEdit') : t('jobFormNew')}</h1>
      <form onSubmit={submit}>
        <Field id="job-name" label={t('jobName')}>
          <input id="job-name" maxLength={JOB_NAME_MAX} value={f.job_name} onInput={(e) => set({ job_name: e.currentTarget.value })} />
        </Field>
        <fieldset>
          <legend>{t('jobType')}</legend>
          <label class="inline">
            <input type="radio" name="jtype" checked={!f.db} disabled={!!id} onChange={() => set({ db: false })} /> {t('typeFile')}
          </label>
          <label class="inline">
            <input type="radio" name="jtype" checked={f.db} disabled={!!id} onChange={() => set({ db: true })} /> {t('typeDb')}
          </label>
        </fieldset>
        {f.db && (
          <fieldset class="grid">
            <legend>{t('typeDb')}</legend>
            <Field id="db-kind" label={t('dbKind')}>
              <select id="db-kind" value={f.file_type} onChange={(e) => set({ file_type: e.currentTarget.value })}>
                <option value="mysql">MySQL</option>
                <option value="sqlserver">SQL Server</option>
              </select>
            </Field>
            {DB.map(([k, label]) => (
              <Field key={k} id={'db-' + k} label={t(label)}>
                <input id={'db-' + k} type={k === 'pwd' ? 'password' : 'text'} autocomplete="off" value={f[k]} onInput={(e) => set({ [k]: e.currentTarget.value })} />
              </Field>
            ))}
            <small>{t('dbDumpNote')}</small>
          </fieldset>
        )}
        <fieldset>
          <legend>{t('sources')}</legend>
          <ul class="sources">
            {f.source.map((s) => (
              <li key={s}>
                <span class="mono">{s}</span>
                <button type="button" class="link" aria-label={t('remove') + ' ' + s} onClick={() => set({ source: f.source.filter((x) => x !== s) })}>
                  {t('remove')}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => setPicking(true)}>
            {t('addFolder')}
          </button>
        </fieldset>
        <fieldset>
          <legend>{t('schedule')}</legend>
          <Field id="sched" label={t('schedule')}>
            <select id="sched" value={f.schedule_type} onChange={(e) => set({ schedule_type: e.currentTarget.value as Sched })}>
              <option value="none">{t('schedNone')}</option>
              <option value="interval">{t('schedInterval')}</option>
              <option value="cron">{t('schedCron')}</option>
              <option value="realtime">{t('schedRealtime')}</option>
            </select>
          </Field>
          {f.schedule_type === 'interval' && (
            <Field id="interval" label={t('interval')}>
              <input id="interval" type="number" min={1} value={f.cron_interval} onInput={(e) => set({ cron_interval: e.currentTarget.value })} />
            </Field>
          )}
          {f.schedule_type === 'cron' && (
            <div class="cron">
              {CRON_LABEL.map((l, i) => (
                <Field key={l} id={'cron-' + i} label={t(l)}>
                  <input
                    id={'cron-' + i}
                    class="mono"
                    value={f.cron[i]}
                    onInput={(e) => {
                      const c = [...f.cron];
                      c[i] = e.currentTarget.value;
                      set({ cron: c });
                    }}
                  />
                </Field>
              ))}
            </div>
          )}
        </fieldset>
        <Field id="reserve" label={t('reserveDay')}>
          <input id="reserve" type="number" min={0} value={f.reserve_day} onInput={(e) => set({ reserve_day: e.currentTarget.value })} />
        </Field>
        <Problem error={err} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? t('saving') : t('save')}
          </button>
          <button type="button" onClick={() => go('/jobs')}>
            {t('cancel')}
          </button>
        </div>
      </form>
      {picking && (
        <Explorer
          start={f.source[f.source.length - 1]}
          onClose={() => setPicking(false)}
          onPick={(d) => {
            setPicking(false);
            if (!f.source.includes(d)) set({ source: [...f.source, d] });
          }}
        />
      )}
    </section>
  );
}
