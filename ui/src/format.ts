import { locale } from './i18n';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function bytes(n: number | undefined): string {
  let v = Number(n) || 0;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(v) : v.toFixed(v < 10 ? 2 : 1)) + ' ' + UNITS[i];
}

export function when(s: string | undefined): string {
  if (!s || s.startsWith('0001-')) return '—';
  const d = new Date(s);
  return isNaN(d.getTime()) ? s : d.toLocaleString(locale());
}

export const short = (h: string | undefined) => (h ? h.slice(0, 8) : '—');
