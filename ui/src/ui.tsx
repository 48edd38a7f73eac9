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

export function Pager({ page, pages, onPage, hasNext }: { page: number; pages: number; onPage: (p: number) => void; hasNext?: boolean }) {
  const more = hasNext ?? page < pages;
  if (pages <= 1 && !more && page <= 1) return null;
  return (
    <nav class="pager" aria-label={t('pageOf', { p: page, n: pages })}>
      <button type="button" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        {t('prev')}
      </button>
      <span>{t('pageOf', { p: page, n: Math.max(page, pages) })}</span>
      <button type="button" disabled={!more} onClick={() => onPage(page + 1)}>
        {t('next')}
      </button>
    </nav>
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
