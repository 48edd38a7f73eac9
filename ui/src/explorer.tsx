// Picks a directory of the host through the agent's explorer. A folder may
// hold hundreds of thousands of subfolders: the list draws a page of them at
// a time, and a filter on the name finds the rest. Only a folder the agent
// has just listed is offered: nothing before the first listing, and nothing
// after a path that couldn't be listed.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { FileInfo, get, qs } from './api';
import { t } from './i18n';
import { Icon, Modal, Problem, useLatest } from './ui';

const SHOWN = 200;
const FILTER_FROM = 20;

function parent(dir: string): string {
  const p = dir.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
  return p || '/';
}

export function Explorer({ start, onPick, onClose }: { start?: string; onPick: (dir: string) => void; onClose: () => void }) {
  // The folder listed last, once one was.
  const [dir, setDir] = useState<string | null>(null);
  const [typed, setTyped] = useState(start || '/');
  const [entries, setEntries] = useState<FileInfo[] | null>(null);
  const [err, setErr] = useState<unknown>(null);
  // The last path asked for couldn't be listed: nothing is offered until
  // one is.
  const [failed, setFailed] = useState(false);
  const [filter, setFilter] = useState('');
  const [limit, setLimit] = useState(SHOWN);
  const latest = useLatest();
  const matching = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f && entries ? entries.filter((e) => e.name.toLowerCase().includes(f)) : entries;
  }, [entries, filter]);
  const open = async (d: string) => {
    const current = latest();
    const typedThen = typed;
    setErr(null);
    try {
      const list = await get<FileInfo[] | null>('/v1/explore2' + qs({ dir: d }));
      if (!current()) return;
      setEntries(list || []);
      setFilter('');
      setLimit(SHOWN);
      setDir(d);
      setFailed(false);
      // A path typed while the folder loaded is the user's: keep it.
      setTyped((now) => (now === typedThen ? d : now));
    } catch (e) {
      if (!current()) return;
      setErr(e);
      setFailed(true);
    }
  };
  const offered = failed ? null : dir;
  // Up goes from the folder listed, or from the one asked for first when
  // that couldn't be listed (a restore target not made yet).
  const from = dir ?? (start || '/');
  useEffect(() => {
    open(start || '/');
  }, []);
  return (
    <Modal title={t('explorerTitle')} onClose={onClose}>
      <form
        class="pathbar"
        onSubmit={(e) => {
          e.preventDefault();
          open(typed.trim() || '/');
        }}
      >
        <label class="sr" for="explore-path">
          {t('pathLabel')}
        </label>
        <input id="explore-path" class="mono" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        <button type="submit">{t('go')}</button>
      </form>
      <Problem error={err} retry={() => open(typed)} />
      {entries && entries.length > FILTER_FROM && (
        <div class="filter">
          <label class="sr" for="explore-filter">
            {t('filterLabel')}
          </label>
          <input
            id="explore-filter"
            type="search"
            placeholder={t('filterLabel')}
            value={filter}
            onInput={(e) => {
              setFilter(e.currentTarget.value);
              setLimit(SHOWN);
            }}
          />
        </div>
      )}
      <ul class="entries" aria-label={dir ?? undefined}>
        {from !== '/' && (
          <li>
            <button type="button" class="entry" onClick={() => open(parent(from))}>
              <Icon kind="up" />
              {t('up')}
            </button>
          </li>
        )}
        {matching?.slice(0, limit).map((f) => (
          <li key={f.abs}>
            <button type="button" class="entry" data-abs={f.abs} onClick={() => open(f.abs)}>
              <Icon kind="dir" />
              {f.name}
            </button>
          </li>
        ))}
        {matching && matching.length > limit && (
          <li class="more">
            <span class="muted">{t('shownOf', { shown: limit, total: matching.length })}</span>
            <button type="button" class="link" onClick={() => setLimit(limit + SHOWN)}>
              {t('showMore')}
            </button>
          </li>
        )}
        {entries && entries.length === 0 && <li class="muted">{t('emptyDir')}</li>}
        {entries && entries.length > 0 && matching?.length === 0 && <li class="muted">{t('noMatch')}</li>}
      </ul>
      <div class="actions">
        {offered !== null && (
          <button type="button" class="primary" onClick={() => onPick(offered)}>
            {t('choose')}: <span class="mono">{offered}</span>
          </button>
        )}
        <button type="button" onClick={onClose}>
          {t('cancel')}
        </button>
      </div>
    </Modal>
  );
}
