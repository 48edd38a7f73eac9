// Small shared pieces: error box with a way on, pager, modal dialog, and
// the guard that keeps a view on the last thing asked for.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { ApiError } from './api';
import { t } from './i18n';
import { translate } from './messages';

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.kind === 'server' || e.kind === 'auth') return translate(e.message).text;
    if (e.kind === 'network') return t('agentDown');
    if (e.kind === 'missing') return t('notAvailable');
    return t('badAnswer') + (e.message ? ' ' + e.message : '');
  }
  return String((e as Error)?.message || e);
}

// For a view filled by requests that can overlap (a folder, a page): each
// request takes a ticket, and only the newest may still change the view, so
// a slow answer to an older request can't take it back.
export function useLatest(): () => () => boolean {
  const last = useRef(0);
  return () => {
    const ticket = ++last.current;
    return () => ticket === last.current;
  };
}

// A message of the agent or the account server in the console's words; the
// original, when it differs, is its title and its data-original.
export function Msg({ text, class: cls }: { text: string; class?: string }) {
  const m = translate(text);
  return (
    <span class={cls} title={m.translated ? text : undefined} data-original={m.translated ? text : undefined}>
      {m.text}
    </span>
  );
}

export function Problem({ error, retry }: { error: unknown; retry?: () => void }) {
  if (!error) return null;
  const fromServer = error instanceof ApiError && (error.kind === 'server' || error.kind === 'auth');
  return (
    <div class="problem" role="alert">
      {fromServer ? <Msg text={(error as ApiError).message} /> : <span>{errorText(error)}</span>}
      {retry && (
        <button type="button" class="link" onClick={retry}>
          {t('retry')}
        </button>
      )}
    </div>
  );
}

// The pages a pager offers by number: the first, the last and a few
// around the current one; 0 stands for a gap ("…"). A gap of one page is
// that page instead.
export function pageNumbers(page: number, pages: number, around = 2): number[] {
  const want = new Set<number>([1, pages]);
  for (let p = page - around; p <= page + around; p++) if (p >= 1 && p <= pages) want.add(p);
  const sorted = [...want].filter((p) => p >= 1 && p <= pages).sort((a, b) => a - b);
  const out: number[] = [];
  for (const p of sorted) {
    const last = out[out.length - 1];
    if (last !== undefined && p - last === 2) out.push(p - 1);
    else if (last !== undefined && p - last > 2) out.push(0);
    out.push(p);
  }
  return out;
}

// Previous, the page numbers and next. A page change brings the top of the
// list it pages (the element just before the pager) back into view when it
// was scrolled past.
export function Pager({ page, pages, onPage, hasNext }: { page: number; pages: number; onPage: (p: number) => void; hasNext?: boolean }) {
  const nav = useRef<HTMLElement>(null);
  const more = hasNext ?? page < pages;
  if (pages <= 1 && !more && page <= 1) return null;
  const to = (p: number) => {
    onPage(p);
    const list = nav.current?.previousElementSibling;
    if (list && list.getBoundingClientRect().top < 0) list.scrollIntoView({ block: 'start' });
  };
  const known = Math.max(page, pages);
  return (
    <nav class="pager" aria-label={t('pageOf', { p: page, n: known })} ref={nav}>
      <button type="button" disabled={page <= 1} onClick={() => to(page - 1)}>
        {t('prev')}
      </button>
      {pages > 1 ? (
        <span class="pages">
          {pageNumbers(page, known).map((p, i) =>
            p === 0 ? (
              <span key={'gap' + i} class="gap" aria-hidden="true">
                …
              </span>
            ) : (
              <button
                type="button"
                key={p}
                class={p === page ? 'current' : undefined}
                aria-current={p === page ? 'page' : undefined}
                aria-label={t('pageN', { p })}
                onClick={() => p !== page && to(p)}
              >
                {p}
              </button>
            ),
          )}
        </span>
      ) : (
        <span>{t('pageOf', { p: page, n: known })}</span>
      )}
      <button type="button" disabled={!more} onClick={() => to(page + 1)}>
        {t('next')}
      </button>
    </nav>
  );
}

// A folder, a file or the way up, drawn without depending on the host's
// fonts (emoji show as empty boxes where no emoji font is installed).
export function Icon({ kind }: { kind: 'dir' | 'file' | 'up' }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" aria-hidden="true">
      {kind === 'dir' && <path d="M1 3h5l2 2h7v8H1z" fill="#e8b54a" />}
      {kind === 'file' && <path d="M3 1h7l3 3v11H3z" fill="none" stroke="#7a8699" stroke-width="1.3" />}
      {kind === 'up' && <path d="M8 2 3 7h3v7h4V7h3z" fill="#7a8699" />}
    </svg>
  );
}

export function Modal({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>('input,button')?.focus();
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('keydown', key);
      before?.focus();
    };
  }, []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-label={title} ref={box}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export function Field(props: { id: string; label: string; help?: string; children: ComponentChildren }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      {props.children}
      {props.help && <small id={props.id + '-help'}>{props.help}</small>}
    </div>
  );
}
