// A run's snapshot as folders: breadcrumbs, folders first, sorting, pages of
// 100, a search over the whole snapshot, the versions of a file across the
// job's runs, downloads, and the restore of what is ticked. The ticked
// entries stay ticked while moving between folders and searching.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Encoded, FolderPage, ListingStatus, ROOT, SearchPage, SnapPath, SnapshotItem, TaskResult, Version, downloadUrl, entryPath, get, qs } from '../api';
import { Explorer } from '../explorer';
import { bytes, short, when } from '../format';
import { locale, t } from '../i18n';
import { go, replace } from '../route';
import { landing, RestoreOutcome, TargetField, useRestore } from '../restore';
import { Icon, Modal, Pager, Problem, useLatest } from '../ui';

type Sort = 'name' | 'size' | 'time';
// A snapshot's single folders are opened one after the other from its root
// down to where it branches, at most this deep.
const DESCEND_MAX = 64;
// While a folder's answer is incomplete, or a search waits for the whole
// listing, the listing's progress is asked this often.
const POLL_MS = 1000;
// A listing that stopped without finishing is asked for again at most this
// many times (each asks the agent to list the snapshot again).
const RELIST_MAX = 3;

// The screen's address: the folder, and a file in it to point at, each in
// its encoded form (a path's slashes escaped too, so it stays one part).
const part = (q: string) => q.replace(/\//g, '%2F');
export function filesPath(taskId: number, dir?: SnapPath, focus?: SnapPath): string {
  let p = '/task/' + taskId + '/files';
  if (dir) p += '/' + part(dir.q);
  if (dir && focus) p += '/' + part(focus.q);
  return p;
}

// A path from the root down, each level with its name: the encoded form is
// cut at its slashes (a slash's bytes are "/" or "%2F" in any encoding).
function crumbs(p: SnapPath): { name: SnapPath; at: SnapPath }[] {
  const names = p.path.split('/').filter(Boolean);
  let coded = p.q.split(/\/|%2F/i).filter(Boolean);
  if (coded.length !== names.length) coded = names.map(encodeURIComponent);
  const out = [{ name: ROOT, at: ROOT }];
  for (let i = 0; i < names.length; i++) {
    out.push({
      name: { path: names[i], q: coded[i] },
      at: { path: '/' + names.slice(0, i + 1).join('/'), q: '%2F' + coded.slice(0, i + 1).join('%2F') },
    });
  }
  return out;
}
export const parentOf = (p: SnapPath): SnapPath => {
  const c = crumbs(p);
  return c[Math.max(0, c.length - 2)].at;
};
const baseName = (p: SnapPath): SnapPath => crumbs(p).pop()!.name;
const joinPath = (dir: SnapPath, name: SnapPath): SnapPath => ({
  path: (dir.path === '/' ? '' : dir.path.replace(/\/+$/, '')) + '/' + name.path,
  q: (dir.path === '/' ? '' : dir.q.replace(/(\/|%2F)+$/i, '')) + '%2F' + name.q,
});
// The same path, whichever way it was encoded; names shown with replacement
// characters only by their bytes.
const samePath = (a: SnapPath, b: SnapPath) => a.q === b.q || (a.path === b.path && !a.path.includes('\uFFFD'));

// The entries ticked in each run's snapshot, kept while the page lives:
// coming back from another run's snapshot finds them still ticked. They are
// keyed by their encoded form: two names that aren't UTF-8 may look alike.
type Ticked = Map<string, SnapPath>;
const ticked = new Map<number, Ticked>();

export function Files({ taskId, dir, focus }: { taskId: number; dir?: SnapPath; focus?: SnapPath }) {
  const [task, setTask] = useState<TaskResult | null>(null);
  const [taskErr, setTaskErr] = useState<unknown>(null);
  // The folder page on show, where it is and what it was asked with.
  const [folder, setFolder] = useState<{ page: FolderPage; at: SnapPath; key: string; n: number; sort: Sort } | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const [sort, setSort] = useState<Sort>('name');
  const [pageAt, setPageAt] = useState<{ dir: string; p: number }>({ dir: '', p: 1 });
  const [sel, setSelNow] = useState<Ticked>(() => ticked.get(taskId) || new Map());
  const setSel = (s: Ticked) => {
    ticked.set(taskId, s);
    setSelNow(s);
  };
  const [typed, setTyped] = useState('');
  const [search, setSearch] = useState<{ q: string; p: number } | null>(null);
  // The results on show and the search they answer.
  const [found, setFound] = useState<{ page: SearchPage; of: { q: string; p: number } } | null>(null);
  const [searchErr, setSearchErr] = useState<unknown>(null);
  const [versionsOf, setVersionsOf] = useState<SnapPath | null>(null);
  const [dialog, setDialog] = useState(false);
  const [picking, setPicking] = useState(false);
  const r = useRestore(taskId);
  const hash = task?.snapshot_hash || '';
  const shown = dir || folder?.at || ROOT;
  const page = pageAt.dir === shown.q ? pageAt.p : 1;
  const keyOf = (p: SnapPath, n: number) => [hash, p.q, sort, n].join('\n');

  const loadTask = () => {
    setTaskErr(null);
    get<TaskResult>('/v1/task/' + taskId).then(setTask, setTaskErr);
  };
  useEffect(loadTask, [taskId]);

  const latest = useLatest();
  const folderOf = (p: SnapPath, n: number) => get<FolderPage>('/v1/snapshot/' + hash + '/folder' + qs({ path: new Encoded(p.q), sort, curPage: n }));
  const loadFolder = async () => {
    if (!hash) return;
    const current = latest();
    setErr(null);
    try {
      let at = dir || ROOT;
      let asked = page;
      let d = await folderOf(at, asked);
      // Opened without a folder: down to where the snapshot branches.
      for (let n = 0; !dir && n < DESCEND_MAX && d.entries?.length === 1 && d.entries[0].type === 'dir'; n++) {
        at = entryPath(d.entries[0]);
        asked = 1;
        d = await folderOf(at, asked);
        if (!current()) return;
      }
      if (!current()) return;
      setFolder({ page: d, at, key: keyOf(at, asked), n: asked, sort });
      if (!dir && at.path !== '/') replace(filesPath(taskId, at));
    } catch (e) {
      if (current()) setErr(e);
    }
  };
  // The folder descended to is not asked for again when the address takes
  // it up.
  const shownKey = keyOf(shown, page);
  useEffect(() => {
    if (hash && dir && folder?.key === shownKey) return;
    loadFolder();
  }, [hash, dir?.q, sort, page]);

  // An incomplete folder is asked again, in place, once the whole listing
  // is there: the rows stay, their totals fill in, the scroll stays.
  const folderNow = useRef(folder);
  folderNow.current = folder;
  const refreshing = useRef(false);
  const refreshFolder = async () => {
    const f = folderNow.current;
    if (!f || f.page.complete !== false || refreshing.current) return;
    refreshing.current = true;
    try {
      const d = await get<FolderPage>('/v1/snapshot/' + hash + '/folder' + qs({ path: new Encoded(f.at.q), sort: f.sort, curPage: f.n }));
      if (folderNow.current?.key === f.key) setFolder({ ...f, page: d });
    } catch {
      // The next look at the listing tries again.
    } finally {
      refreshing.current = false;
    }
  };

  const latestSearch = useLatest();
  const loadSearch = async () => {
    if (!hash || !search) return;
    const current = latestSearch();
    const of = search;
    setSearchErr(null);
    try {
      const d = await get<SearchPage>('/v1/snapshot/' + hash + '/search' + qs({ q: of.q, curPage: of.p }));
      if (current()) setFound({ page: d, of });
    } catch (e) {
      if (current()) setSearchErr(e);
    }
  };
  useEffect(() => {
    loadSearch();
  }, [hash, search]);

  // The whole listing's progress while something waits for it.
  const [progress, setProgress] = useState<ListingStatus | null>(null);
  const folderIncomplete = folder?.page.complete === false;
  const searchWaits = !!search && (!found || found.of !== search) && !searchErr;
  const watching = !!hash && (folderIncomplete || searchWaits);
  useEffect(() => {
    setProgress(null);
    if (!watching) return;
    let stopped = false;
    let timer = 0;
    let relists = 0;
    const poll = async () => {
      try {
        const s = await get<ListingStatus>('/v1/snapshot/' + hash + '/status');
        if (stopped) return;
        setProgress(s);
        // Done, or stopped without finishing (the folder's request lists
        // it again).
        if (s.complete || (!s.listing && relists++ < RELIST_MAX)) await refreshFolder();
      } catch {
        // Asked again at the next turn.
      }
      if (!stopped) timer = window.setTimeout(poll, POLL_MS);
    };
    poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [hash, watching]);
  const listingNote = progress && !progress.complete ? t('listingProgress', { n: progress.entries.toLocaleString(locale()) }) : '';

  // A file pointed at is brought into view.
  useEffect(() => {
    if (focus && folder) document.querySelector('tr.focus')?.scrollIntoView({ block: 'center' });
  }, [folder, focus?.q]);

  const toggle = (p: SnapPath) => {
    const s = new Map(sel);
    if (s.has(p.q)) s.delete(p.q);
    else s.set(p.q, p);
    setSel(s);
  };
  const closeSearch = () => {
    setSearch(null);
    setFound(null);
  };
  const openDir = (p: SnapPath, name?: SnapPath) => {
    closeSearch();
    go(filesPath(taskId, p, name));
  };
  const entries = folder?.page.entries || [];
  const allTicked = entries.length > 0 && entries.every((e) => sel.has(entryPath(e).q));
  const tickAll = () => {
    const s = new Map(sel);
    for (const e of entries) {
      const p = entryPath(e);
      if (allTicked) s.delete(p.q);
      else s.set(p.q, p);
    }
    setSel(s);
  };
  const focusPath = dir && focus ? joinPath(dir, focus) : null;
  // Results of an earlier search, or a page of another folder, stay on show
  // dimmed until the answer to the new one comes.
  const searchStale = !!found && found.of !== search;
  const foundEntries = found?.page.entries || [];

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
            <button type="button" class="link" onClick={closeSearch}>
              {t('closeSearch')}
            </button>
          </div>
          <Problem error={searchErr} retry={loadSearch} />
          {!found && !searchErr && <p class="muted">{listingNote || t('loading')}</p>}
          {found && searchStale && listingNote && <p class="muted listing-progress">{listingNote}</p>}
          {found && (
            <div class={'found' + (searchStale ? ' stale' : '')} aria-busy={searchStale}>
              {foundEntries.length === 0 && <p class="muted">{t('nothingFound')}</p>}
              {foundEntries.length > 0 && (
                <>
                  <p class="muted">{t('foundN', { n: found.page.total })}</p>
                  <EntryTable
                    entries={foundEntries}
                    sel={sel}
                    toggle={toggle}
                    withPath
                    hash={hash}
                    onOpen={(e) => {
                      const p = entryPath(e);
                      if (e.type === 'dir') openDir(p);
                      else openDir(parentOf(p), baseName(p));
                    }}
                    onVersions={setVersionsOf}
                  />
                  <Pager page={search.p} pages={Number(found.page.pages) || 0} onPage={(p) => setSearch({ ...search, p })} />
                </>
              )}
            </div>
          )}
        </div>
      )}
      {hash && !search && (
        <>
          <nav class="crumbs" aria-label={t('crumbs')}>
            {crumbs(shown).map((c, i, all) =>
              i === all.length - 1 ? (
                <span key={c.at.q} class="mono" aria-current="location">
                  {c.name.path}
                </span>
              ) : (
                <span key={c.at.q}>
                  <button type="button" class="link mono" onClick={() => openDir(c.at)}>
                    {c.name.path}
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
                setPageAt({ dir: shown.q, p: 1 });
              }}
            >
              <option value="name">{t('sortName')}</option>
              <option value="size">{t('sortSize')}</option>
              <option value="time">{t('sortTime')}</option>
            </select>
            {folder && <span class="muted">{folder.page.total === 1 ? t('oneEntry') : t('entriesN', { n: folder.page.total })}</span>}
            {folderIncomplete && sort === 'size' && (
              <span class="muted listing-progress" role="status">
                {listingNote || t('sizesFollow')}
              </span>
            )}
            {shown.path !== '/' && (
              <a class="button" href={downloadUrl(hash, shown)} download aria-label={t('downloadOf', { path: shown.path })}>
                {t('downloadFolder')}
              </a>
            )}
          </div>
          {focusPath && (
            <div class="focusbar">
              <span class="mono">{focusPath.path}</span>
              <button type="button" onClick={() => setVersionsOf(focusPath)}>
                {t('versions')}
              </button>
              <a class="button" href={downloadUrl(hash, focusPath)} download aria-label={t('downloadOf', { path: focusPath.path })}>
                {t('download')}
              </a>
            </div>
          )}
          <Problem error={err} retry={loadFolder} />
          {!folder && !err && <p class="muted">{t('loading')}</p>}
          {folder && entries.length === 0 && <p class="muted">{t('emptyFolder')}</p>}
          {entries.length > 0 && (
            <EntryTable
              stale={folder?.key !== shownKey}
              entries={entries}
              sel={sel}
              toggle={toggle}
              hash={hash}
              focus={focusPath}
              allTicked={allTicked}
              tickAll={tickAll}
              onOpen={(e) => openDir(entryPath(e))}
              onVersions={setVersionsOf}
            />
          )}
          {folder && <Pager page={page} pages={Number(folder.page.pages) || 0} onPage={(p) => setPageAt({ dir: shown.q, p })} />}
        </>
      )}
      {hash && (
        <div class="selbar">
          <span>{sel.size ? t('selected', { n: sel.size }) : t('nothingTicked')}</span>
          {sel.size > 0 && (
            <button type="button" class="link" onClick={() => setSel(new Map())}>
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
          onClose={() => setVersionsOf(null)}
          onPick={(v) => {
            setVersionsOf(null);
            closeSearch();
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
              r.start([...sel.values()]);
            }}
          >
            <p>{sel.size ? t('selected', { n: sel.size }) : t('selectNoneAll')}</p>
            <TargetField restore={r} onPick={() => setPicking(true)} />
            {r.target.trim().startsWith('/') && <Lands target={r.target} sel={[...sel.values()]} done={r.outcome?.status === 'success'} />}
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
function Lands({ target, sel, done }: { target: string; sel: SnapPath[]; done: boolean }) {
  if (sel.length === 0) return <p class="landing muted">{t('landsWhole', { where: landing(target, '/…') })}</p>;
  return (
    <div class="landing">
      <span class="muted">{done ? t('landedAt') : t('landsAt')}</span>
      <ul class="mono lands">
        {sel.map((p) => (
          <li key={p.q} data-path={p.path}>
            {landing(target, p.path)}
          </li>
        ))}
      </ul>
    </div>
  );
}

function EntryTable(props: {
  stale?: boolean;
  entries: SnapshotItem[];
  sel: Ticked;
  toggle: (p: SnapPath) => void;
  hash: string;
  withPath?: boolean;
  focus?: SnapPath | null;
  allTicked?: boolean;
  tickAll?: () => void;
  onOpen: (e: SnapshotItem) => void;
  onVersions: (p: SnapPath) => void;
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
            const p = entryPath(e);
            return (
              <tr key={p.q} data-path={e.path} class={props.focus && samePath(p, props.focus) ? 'focus' : undefined}>
                <td class="tick">
                  <input type="checkbox" aria-label={t('selectRow', { path: e.path })} checked={props.sel.has(p.q)} onChange={() => props.toggle(p)} />
                </td>
                <td class="name">
                  {isDir ? (
                    <button type="button" class="link entry-name" onClick={() => props.onOpen(e)}>
                      <Icon kind="dir" />
                      {e.name}
                    </button>
                  ) : props.withPath ? (
                    <button type="button" class="link entry-name" onClick={() => props.onOpen(e)} title={t('openFolderOf')}>
                      <Icon kind="file" />
                      {e.name}
                    </button>
                  ) : (
                    <span class="entry-name">
                      <Icon kind="file" />
                      {e.name}
                    </span>
                  )}
                  {props.withPath && <div class="mono muted where">{e.path}</div>}
                  <div class="muted sub">{when(e.mtime)}</div>
                </td>
                <td class="num">
                  {isDir ? (
                    e.bytes === null ? (
                      <span class="counting" title={t('counting')}>
                        …
                      </span>
                    ) : e.bytes !== undefined ? (
                      bytes(e.bytes)
                    ) : (
                      ''
                    )
                  ) : (
                    bytes(e.size)
                  )}
                  {isDir && e.files === null && <div class="muted small counting">…</div>}
                  {isDir && e.files != null && <div class="muted small">{e.files === 1 ? t('oneFile') : t('filesN', { n: e.files })}</div>}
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
                      <button type="button" aria-label={t('versionsOf', { path: e.path })} onClick={() => props.onVersions(p)}>
                        {t('versions')}
                      </button>
                    )}
                    <a class="button" href={downloadUrl(props.hash, p)} download aria-label={t('downloadOf', { path: e.path })}>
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

function Versions(props: { jobId: number; taskId: number; path: SnapPath; onClose: () => void; onPick: (v: Version) => void }) {
  const [list, setList] = useState<Version[] | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const load = () => {
    setErr(null);
    get<{ versions: Version[] | null }>('/v1/job/' + props.jobId + '/versions' + qs({ path: new Encoded(props.path.q) })).then((d) => setList(d?.versions || []), setErr);
  };
  useEffect(load, [props.jobId, props.path.q]);
  return (
    <Modal title={t('versionsTitle', { name: baseName(props.path).path })} onClose={props.onClose}>
      <p class="mono muted">{props.path.path}</p>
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
