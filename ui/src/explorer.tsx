// Picks a directory of the host through the agent's explorer.
import { useEffect, useState } from 'preact/hooks';
import { FileInfo, get, qs } from './api';
import { t } from './i18n';
import { Modal, Problem, useLatest } from './ui';

function parent(dir: string): string {
  const p = dir.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
  return p || '/';
}

export function Explorer({ start, onPick, onClose }: { start?: string; onPick: (dir: string) => void; onClose: () => void }) {
  const [dir, setDir] = useState(start || '/');
  const [typed, setTyped] = useState(start || '/');
  const [entries, setEntries] = useState<FileInfo[] | null>(null);
  const [err, setErr] = useState<unknown>(null);
  const latest = useLatest();
  const open = async (d: string) => {
    const current = latest();
    const typedThen = typed;
    setErr(null);
    try {
      const list = await get<FileInfo[] | null>('/v1/explore2' + qs({ dir: d }));
      if (!current()) return;
      setEntries(list || []);
      setDir(d);
      // A path typed while the folder loaded is the user's: keep it.
      setTyped((now) => (now === typedThen ? d : now));
    } catch (e) {
      if (current()) setErr(e);
    }
  };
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
      <ul class="entries" aria-label={dir}>
        {dir !== '/' && (
          <li>
            <button type="button" class="entry" onClick={() => open(parent(dir))}>
              ↑ {t('up')}
            </button>
          </li>
        )}
        {entries?.map((f) => (
          <li key={f.abs}>
            <button type="button" class="entry" data-abs={f.abs} onClick={() => open(f.abs)}>
              📁 {f.name}
            </button>
          </li>
        ))}
        {entries && entries.length === 0 && <li class="muted">{t('emptyDir')}</li>}
      </ul>
      <div class="actions">
        <button type="button" class="primary" onClick={() => onPick(dir)}>
          {t('choose')}: <span class="mono">{dir}</span>
        </button>
        <button type="button" onClick={onClose}>
          {t('cancel')}
        </button>
      </div>
    </Modal>
  );
}
