import { useEffect, useState } from 'preact/hooks';
import { fromEncoded, get, hasToken, onSessionExpired, setToken } from './api';
import { lang, setLang, t } from './i18n';
import { liveState, reconnectNow, startLive, stopLive } from './live';
import { go, route } from './route';
import { useSignal } from './state';
import { Devices } from './screens/devices';
import { Host } from './screens/host';
import { JobEdit } from './screens/job_edit';
import { Jobs } from './screens/jobs';
import { Login } from './screens/login';
import { Files } from './screens/files';
import { Browse, TaskDetail, Tasks } from './screens/tasks';
import { Update } from './screens/update';

// Ends the login in this browser: the token, and the session cookie the
// websocket would otherwise still carry.
function dropLogin() {
  setToken('');
  document.cookie = 'session=; Max-Age=0; path=/';
  stopLive();
}

export function App() {
  useSignal(lang);
  const [authed, setAuthed] = useState(hasToken());
  const [notice, setNotice] = useState('');

  useEffect(() => {
    const expire = () => {
      dropLogin();
      setNotice(t('sessionExpired'));
      setAuthed(false);
    };
    onSessionExpired(expire);
    if (authed) startLive(expire);
  }, [authed]);

  if (!authed) {
    return (
      <Shell>
        <Login
          notice={notice}
          onDone={async () => {
            let bound = false;
            try {
              bound = (await get<{ inited: boolean }>('/v1/device/status')).inited;
            } catch {
              /* the host screen says what is wrong */
            }
            go(bound ? '/jobs' : '/host');
            setNotice('');
            setAuthed(true);
          }}
        />
      </Shell>
    );
  }
  return (
    <Shell
      nav
      onLogout={() => {
        dropLogin();
        setNotice('');
        setAuthed(false);
      }}
    >
      <LiveBanner />
      <Screen />
    </Shell>
  );
}

function Screen() {
  const r = useSignal(route);
  const [a, b, c, d, e] = r;
  if (a === 'host') return <Host />;
  if (a === 'devices') return <Devices />;
  if (a === 'update') return <Update />;
  if (a === 'job' && b === 'new') return <JobEdit />;
  if (a === 'job' && b && c === 'edit') return <JobEdit id={Number(b)} />;
  if (a === 'job' && b && c === 'tasks') return <Tasks jobId={Number(b)} />;
  if (a === 'task' && b && c === 'files') return <Files key={b} taskId={Number(b)} dir={d ? fromEncoded(d) : undefined} focus={e ? fromEncoded(e) : undefined} />;
  if (a === 'task' && b && c === 'browse') return <Browse taskId={Number(b)} />;
  if (a === 'task' && b) return <TaskDetail taskId={Number(b)} />;
  return <Jobs />;
}

function LiveBanner() {
  const s = useSignal(liveState);
  if (s !== 'lost' && s !== 'down') return null;
  return (
    <div class="banner" role="status">
      <span>{s === 'down' ? t('agentDown') : t('liveLost')}</span>
      <button type="button" class="link" onClick={reconnectNow}>
        {t('reconnect')}
      </button>
    </div>
  );
}

function Shell(props: { nav?: boolean; onLogout?: () => void; children: any }) {
  const r = useSignal(route);
  const live = useSignal(liveState);
  const l = useSignal(lang);
  const tab = (path: string, label: string, match: string[]) => (
    <a href={'#' + path} aria-current={match.includes(r[0] || 'jobs') ? 'page' : undefined}>
      {label}
    </a>
  );
  return (
    <>
      <header class="top">
        <span class="brand">{t('appName')}</span>
        {props.nav && (
          <nav class="tabs">
            {tab('/jobs', t('navJobs'), ['jobs', 'job', 'task'])}
            {tab('/host', t('navHost'), ['host'])}
            {tab('/devices', t('navDevices'), ['devices'])}
            {tab('/update', t('navUpdate'), ['update'])}
          </nav>
        )}
        <div class="tools">
          {props.nav && (
            <span class={'dot ' + (live === 'on' ? 'on' : 'off')} title={live === 'on' ? t('liveOn') : t('liveOff')}>
              <span class="sr">{live === 'on' ? t('liveOn') : t('liveOff')}</span>
            </span>
          )}
          <label class="sr" for="lang">
            {t('language')}
          </label>
          <select id="lang" value={l} onChange={(e) => setLang((e.target as HTMLSelectElement).value as 'zh' | 'en')}>
            <option value="zh">中文</option>
            <option value="en">English</option>
          </select>
          {props.onLogout && (
            <button type="button" class="link" onClick={props.onLogout}>
              {t('logout')}
            </button>
          )}
        </div>
      </header>
      <main>{props.children}</main>
    </>
  );
}
