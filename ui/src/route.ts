// Screens are addressed by the part after "#", so the console serves one
// page and every screen can be bookmarked or reloaded.
import { signal } from './state';

export const route = signal<string[]>(parse());

function parse(): string[] {
  return location.hash.replace(/^#\/?/, '').split('/').filter(Boolean);
}
window.addEventListener('hashchange', () => route.set(parse()));

export function go(path: string) {
  if (location.hash === '#' + path) route.set(parse());
  else location.hash = path;
}

// Goes to path in place of the current entry of the history.
export function replace(path: string) {
  history.replaceState(null, '', '#' + path);
  route.set(parse());
}
