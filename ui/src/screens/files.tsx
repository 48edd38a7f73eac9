// A run's snapshot as folders: breadcrumbs, folders first, sorting, pages of
// 100, a search over the whole snapshot, the versions of a file across the
// job's runs, downloads, and the restore of what is ticked. The ticked
// entries stay ticked while moving between folders and searching.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FolderPage, SearchPage, SnapshotItem, TaskResult, Version, downloadUrl, get, qs } from '../api';
import { Explorer } from '../explorer';
import { bytes, short, when } from '../format';
import { t } from '../i18n';
import { go, replace } from '../route';
import { landing, RestoreOutcome, TargetField, useRestore } from '../restore';
import { Modal, Pager, Problem, useLatest } from '../ui';

type Sort = 'name' | 'size' | 'time';
// A snapshot's single folders are opened one after the other from its root
// down to where it branches, at most this deep.
const DESCEND_MAX = 64;

// The screen's address: the folder, and a file in it to point at.
export function filesPath(taskId: number, dir?: string, focus?: string): string {
  let p = '/task/' + taskId + '/files';
  if (dir) p += '/' + encodeURIComponent(dir);
  if (dir && focus) p += '/' + encodeURIComponent(focus);
  return p;
}

export function parentOf(path: string): string {
  const p = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
  return p || '/';
}
const baseName = (path: string) => path.replace(/\/+$/, '').replace(/^.*\//, '');
const joinPath = (dir: string, name: string) => (dir === '/' ? '' : dir.replace(/\/+$/, '')) + '/' + name;

function crumbs(dir: string): { name: string; path: string }[] {
  const out = [{ name: '/', path: '/' }];
  let at = '';
  for (const part of dir.split('/').filter(Boolean)) {
    at += '/' + part;
    out.push({ name: part, path: at });
  }
  return out;
}

// The entries ticked in each run's snapshot, kept while the page lives:
// coming back from another run's snapshot finds them still ticked.
const ticked = new Map<number, Set<string>>();

export function Files({ taskId, dir, focus }: { taskId: number; dir?: string; focus?: string }) {
  const [task, setTask] = useState<TaskResult | null>(null);
  const [taskErr, setTaskErr] = useState<unknown>(null);
  const [folder, setFolder] = useState<FolderPage | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const [sort, setSort] = useState<Sort>('name');
  const [pageAt, setPageAt] = useState<{ dir: string; p: number }>({ dir: '', p: 1 });
  const [sel, setSelNow] = useState<Set<string>>(() => ticked.get(taskId) || new Set());
  const setSel = (s: Set<string>) => {
    ticked.set(taskId, s);
    setSelNow(s);
  };
  const [typed, setTyped] = useState('');
  const [search, setSearch] = useState<{ q: string; p: number } | null>(null);
  const [found, setFound] = useState<SearchPage | null>(null);
  const [searchErr, setSearchErr] = useState<unknown>(null);
  const [versionsOf, setVersionsOf] = useState('');
  const [dialog, setDialog] = useState(false);
  const [picking, setPicking] = useState(false);
  const r = useRestore(taskId);
  const hash = task?.snapshot_hash || '';
  const shown = dir || folder?.path || '/';
  const page = pageAt.dir === shown ? pageAt.p : 1;

  const loadTask = () => {
    setTaskErr(null);
    get<TaskResult>('/v1/task/' + taskId).then(setTask, setTaskErr);
  };
  useEffect(loadTask, [taskId]);

  const latest = useLatest();
  const folderOf = (path: string, p: number) => get<FolderPage>('/v1/snapshot/' + hash + '/folder' + qs({ path, sort, curPage: p }));
  const loadFolder = async () => {
    if (!hash) return;
    const current = latest();
    setErr(null);
    try {
      let path = dir || '/';
      let asked = page;
      let d = await folderOf(path, asked);
      // Opened without a folder: down to where the snapshot branches.
      for (let n = 0; !dir && n < DESCEND_MAX && d.entries?.length === 1 && d.entries[0].type === 'dir'; n++) {
        path = d.entries[0].path;
        asked = 1;
        d = await folderOf(path, asked);
        if (!current()) return;
      }
      if (!current()) return;
      shownKey.current = keyOf(path, asked);
      setFolder({ ...d, path });
      if (!dir && path !== '/') replace(filesPath(taskId, path));
    } catch (e) {
      if (current()) setErr(e);
    }
  };
  // What the folder on show was asked with: the folder descended to is not
  // asked for again when the address takes it up.
  const shownKey = useRef('');
  const keyOf = (path: string, p: number) => [hash, path, sort, p].join('\n');
  useEffect(() => {
    if (hash && dir && shownKey.current === keyOf(dir, page)) return;
    loadFolder();
  }, [hash, dir, sort, page]);

  const latestSearch = useLatest();
  const loadSearch = async () => {
    if (!hash || !search) return;
    const current = latestSearch();
    setSearchErr(null);
    try {
      const d = await get<SearchPage>('/v1/snapshot/' + hash + '/search' + qs({ q: search.q, curPage: search.p }));
      if (current()) setFound(d);
    } catch (e) {
      if (current()) setSearchErr(e);
    }
  };
  useEffect(() => {
    loadSearch();
  }, [hash, search]);

  // A file pointed at is brought into view.
  useEffect(() => {
    if (focus && folder) document.querySelector('tr.focus')?.scrollIntoView({ block: 'center' });
  }, [folder, focus]);

  const toggle = (path: string) => {
    const s = new Set(sel);
    if (s.has(path)) s.delete(path);
    else s.add(path);
    setSel(s);
  };
  const openDir = (path: string, name?: string) => {
    setSearch(null);
    setFound(null);
    go(filesPath(taskId, path, name));
  };
  const entries = folder?.entries || [];
  const allTicked = entries.length > 0 && entries.every((e) => sel.has(e.path));
  const tickAll = () => {
    const s = new Set(sel);
    for (const e of entries) allTicked ? s.delete(e.path) : s.add(e.path);
    setSel(s);
  };
  const focusPath = dir && focus ? joinPath(dir, focus) : '';

  return (
    <section class="card files-view">
      <button type="button" class="link" onClick={() => (task ? go('/job/' + task.job_id + '/tasks') : history.back())}>
        ← {t('back')}
      </button>
      <h1>{t('filesTitle', { id: taskId })}</h1>
      <Problem error={taskErr} retry={loadTask} />
      {task && !hash && <p class="muted">{t('noSnapshot')}</p>}
      {hash && (
        <p class="muted snapline">
          <span class="mono" title={hash}>
            {t('snapshot')} {short(hash)}
          </span>
          <a href={'#/task/' + taskId + '/browse'}>{t('flatList')}</a>
        </p>
      )}
      {hash && (
        <form
          class="searchbar"
          role="search"
          onSubmit={(e) => {
            e.preventDefault();
            const q = typed.trim();
            if (q) setSearch({ q, p: 1 });
          }}
        >
          <label class="sr" for="snap-search">
            {t('searchLabel')}
          </label>
          <input id="snap-search" type="search" placeholder={t('searchHint')} value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
          <button type="submit">{t('search')}</button>
        </form>
      )}
      {search && (
        <div class="results" aria-label={t('searchResults')}>
          <div class="head">
            <h2>{t('resultsFor', { q: search.q })}</h2>
            <button
              type="button"
              class="link"
              onClick={() => {
                setSearch(null);
                setFound(null);
              }}
            >
              {t('closeSearch')}
            </button>
          </div>
          <Problem error={searchErr} retry={loadSearch} />
          {!found && !searchErr && <p class="muted">{t('loading')}</p>}
          {found && (found.entries || []).length === 0 && <p class="muted">{t('nothingFound')}</p>}
          {found && (found.entries || []).length > 0 && (
            <>
              <p class="muted">{t('foundN', { n: found.total })}</p>
              <EntryTable
                entries={found.entries || []}
                sel={sel}
                toggle={toggle}
                withPath
                hash={hash}
                onOpen={(e) => (e.type === 'dir' ? openDir(e.path) : openDir(parentOf(e.path), e.name))}
                onVersions={setVersionsOf}
              />
              <Pager page={search.p} pages={Number(found.pages) || 0} onPage={(p) => setSearch({ ...search, p })} />
            </>
          )}
        </div>
      )}
      {hash && !search && (
        <>
          <nav class="crumbs" aria-label={t('crumbs')}>
            {crumbs(shown).map((c, i, all) =>
              i === all.length - 1 ? (
                <span key={c.path} class="mono" aria-current="location">
                  {c.name}
                </span>
              ) : (
                <span key={c.path}>
                  <button type="button" class="link mono" onClick={() => openDir(c.path)}>
                    {c.name}
                  </button>
                  {i > 0 && <span class="sep">/</span>}
                </span>
              ),
            )}
          </nav>
          <div class="folder-tools">
            <label for="sort">{t('sortBy')}</label>
            <select
              id="sort"
              value={sort}
              onChange={(e) => {
                setSort(e.currentTarget.value as Sort);
                setPageAt({ dir: shown, p: 1 });
              }}
            >
              <option value="name">{t('sortName')}</option>
              <option value="size">{t('sortSize')}</option>
              <option value="time">{t('sortTime')}</option>
            </select>
            {folder && <span class="muted">{folder.total === 1 ? t('oneEntry') : t('entriesN', { n: folder.total })}</span>}
            {shown !== '/' && (
              <a class="button" href={downloadUrl(hash, shown)} download aria-label={t('downloadOf', { path: shown })}>
                {t('downloadFolder')}
              </a>
            )}
          </div>
          {focusPath && (
            <div class="focusbar">
              <span class="mono">{focusPath}</span>
              <button type="button" onClick={() => setVersionsOf(focusPath)}>
                {t('versions')}
              </button>
              <a class="button" href={downloadUrl(hash, focusPath)} download aria-label={t('downloadOf', { path: focusPath })}>
                {t('download')}
              </a>
            </div>
          )}
          <Problem error={err} retry={loadFolder} />
          {!folder && !err && <p class="muted">{t('loading')}</p>}
          {folder && entries.length === 0 && <p class="muted">{t('emptyFolder')}</p>}
          {entries.length > 0 && (
            <EntryTable
              stale={folder?.path !== shown}
              entries={entries}
              sel={sel}
              toggle={toggle}
              hash={hash}
              focus={focusPath}
              allTicked={allTicked}
              tickAll={tickAll}
              onOpen={(e) => openDir(e.path)}
              onVersions={setVersionsOf}
            />
          )}
          {folder && <Pager page={page} pages={Number(folder.pages) || 0} onPage={(p) => setPageAt({ dir: shown, p })} />}
        </>
      )}
      {hash && (
        <div class="selbar">
          <span>{sel.size ? t('selected', { n: sel.size }) : t('nothingTicked')}</span>
          {sel.size > 0 && (
            <button type="button" class="link" onClick={() => setSel(new Set())}>
              {t('clearSel')}
            </button>
          )}
          <button type="button" class="primary" onClick={() => setDialog(true)}>
            {t('restoreEllipsis')}
          </button>
        </div>
      )}
      {versionsOf && task && (
        <Versions
          jobId={task.job_id}
          taskId={taskId}
          path={versionsOf}
          onClose={() => setVersionsOf('')}
          onPick={(v) => {
            setVersionsOf('');
            setSearch(null);
            setFound(null);
            go(filesPath(v.task_id, parentOf(versionsOf), baseName(versionsOf)));
          }}
        />
      )}
      {dialog && !picking && (
        <Modal title={t('restoreTitle', { id: taskId })} onClose={() => setDialog(false)}>
          <form
            class="restore-dialog"
            onSubmit={(e) => {
              e.preventDefault();
              r.start([...sel]);
            }}
          >
            <p>{sel.size ? t('selected', { n: sel.size }) : t('selectNoneAll')}</p>
            <TargetField restore={r} onPick={() => setPicking(true)} />
            {r.target.trim().startsWith('/') && <Lands target={r.target} sel={[...sel]} done={r.outcome?.status === 'success'} />}
            <Problem error={r.err} />
            <RestoreOutcome outcome={r.outcome} />
            <div class="actions">
              <button type="submit" class="primary" disabled={r.busy || r.running}>
                {t('restore')}
              </button>
              <button type="button" onClick={() => setDialog(false)}>
                {t('close')}
              </button>
            </div>
          </form>
        </Modal>
      )}
      {picking && (
        <Explorer
          start={r.target.trim().startsWith('/') ? r.target.trim() : '/'}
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

// Every ticked entry and the place it lands in, before and after the restore.
function Lands({ target, sel, done }: { target: string; sel: string[]; done: boolean }) {
  if (sel.length === 0) return <p class="landing muted">{t('landsWhole', { where: landing(target, '/…') })}</p>;
  return (
    <div class="landing">
      <span class="muted">{done ? t('landedAt') : t('landsAt')}</span>
      <ul class="mono lands">
        {sel.map((p) => (
          <li key={p} data-path={p}>
            {landing(target, p)}
          </li>
        ))}
      </ul>
    </div>
  );
}

// A folder or a file, drawn without depending on the host's fonts.
function Icon({ dir }: { dir?: boolean }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" aria-hidden="true">
      {dir ? <path d="M1 3h5l2 2h7v8H1z" fill="#e8b54a" /> : <path d="M3 1h7l3 3v11H3z" fill="none" stroke="#7a8699" stroke-width="1.3" />}
    </svg>
  );
}

function EntryTable(props: {
  stale?: boolean;
  entries: SnapshotItem[];
  sel: Set<string>;
  toggle: (path: string) => void;
  hash: string;
  withPath?: boolean;
  focus?: string;
  allTicked?: boolean;
  tickAll?: () => void;
  onOpen: (e: SnapshotItem) => void;
  onVersions: (path: string) => void;
}) {
  return (
    <div class={'scroll' + (props.stale ? ' stale' : '')} aria-busy={props.stale}>
      <table class="entries-table">
        <thead>
          <tr>
            <th class="tick">
              {props.tickAll && <input type="checkbox" aria-label={t('tickPage')} checked={props.allTicked} onChange={props.tickAll} />}
            </th>
            <th>{t('name')}</th>
            <th class="num">{t('size')}</th>
            <th class="col-time">{t('modified')}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {props.entries.map((e) => {
            const isDir = e.type === 'dir';
            return (
              <tr key={e.path} data-path={e.path} class={e.path === props.focus ? 'focus' : undefined}>
                <td class="tick">
                  <input type="checkbox" aria-label={t('selectRow', { path: e.path })} checked={props.sel.has(e.path)} onChange={() => props.toggle(e.path)} />
                </td>
                <td class="name">
                  {isDir ? (
                    <button type="button" class="link entry-name" onClick={() => props.onOpen(e)}>
                      <Icon dir />
                      {e.name}
                    </button>
                  ) : props.withPath ? (
                    <button type="button" class="link entry-name" onClick={() => props.onOpen(e)} title={t('openFolderOf')}>
                      <Icon />
                      {e.name}
                    </button>
                  ) : (
                    <span class="entry-name">
                      <Icon />
                      {e.name}
                    </span>
                  )}
                  {props.withPath && <div class="mono muted where">{e.path}</div>}
                  <div class="muted sub">{when(e.mtime)}</div>
                </td>
                <td class="num">
                  {isDir ? (e.bytes !== undefined ? bytes(e.bytes) : '') : bytes(e.size)}
                  {isDir && e.files !== undefined && <div class="muted small">{e.files === 1 ? t('oneFile') : t('filesN', { n: e.files })}</div>}
                </td>
                <td class="col-time">{when(e.mtime)}</td>
                <td>
                  <div class="row-actions">
                    {props.withPath && (
                      <button type="button" aria-label={t('openFolderFor', { path: e.path })} onClick={() => props.onOpen(e)}>
                        {t('openFolder')}
                      </button>
                    )}
                    {!isDir && (
                      <button type="button" aria-label={t('versionsOf', { path: e.path })} onClick={() => props.onVersions(e.path)}>
                        {t('versions')}
                      </button>
                    )}
                    <a class="button" href={downloadUrl(props.hash, e.path)} download aria-label={t('downloadOf', { path: e.path })}>
                      {isDir ? t('zip') : t('download')}
                    </a>
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function Versions(props: { jobId: number; taskId: number; path: string; onClose: () => void; onPick: (v: Version) => void }) {
  const [list, setList] = useState<Version[] | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const load = () => {
    setErr(null);
    get<{ versions: Version[] | null }>('/v1/job/' + props.jobId + '/versions' + qs({ path: props.path })).then((d) => setList(d?.versions || []), setErr);
  };
  useEffect(load, [props.jobId, props.path]);
  return (
    <Modal title={t('versionsTitle', { name: baseName(props.path) })} onClose={props.onClose}>
      <p class="mono muted">{props.path}</p>
      <Problem error={err} retry={load} />
      {!list && !err && <p class="muted">{t('loading')}</p>}
      {list && list.length === 0 && <p class="muted">{t('noVersions')}</p>}
      {list && list.length > 0 && (
        <ul class="versions">
          {list.map((v) => (
            <li key={v.task_id} data-task={v.task_id} class={v.task_id === props.taskId ? 'here' : undefined}>
              <div class="v-head">
                <b>{t('runN', { id: v.task_id })}</b>
                <span class="muted">{when(v.time)}</span>
                {v.changed ? <span class="badge running">{t('changed')}</span> : <span class="badge">{t('unchanged')}</span>}
                {v.task_id === props.taskId && <span class="badge ok">{t('thisRun')}</span>}
              </div>
              <div class="muted small">
                {bytes(v.size)} · {t('modified')} {when(v.mtime)}
              </div>
              <div class="actions">
                <button type="button" onClick={() => props.onPick(v)} aria-label={t('openVersion', { id: v.task_id })}>
                  {t('openRun')}
                </button>
                <a class="button" href={downloadUrl(v.snapshot_hash, props.path)} download aria-label={t('downloadVersion', { id: v.task_id })}>
                  {t('download')}
                </a>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <button type="button" onClick={props.onClose}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}
