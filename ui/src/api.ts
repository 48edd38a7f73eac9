// The console's JSON routes, through one fetch wrapper that reads the
// {"errcode","errmsg","data","total_count"} envelope.
//
// Failures come back as ApiError with a kind the screens can act on:
//   "server"   the agent answered with an error envelope: its message is
//              shown as it came;
//   "auth"     401: the login is no longer valid (the shell goes to login);
//   "network"  the agent did not answer at all (stopped or restarting);
//   "missing"  the route isn't served by this agent;
//   "bad"      an answer that is no envelope.

export type ErrorKind = 'server' | 'auth' | 'network' | 'missing' | 'bad';

export class ApiError extends Error {
  constructor(
    readonly kind: ErrorKind,
    message: string,
    readonly code = 0,
    readonly status = 0,
  ) {
    super(message);
  }
}

export interface Page<T> {
  data: T[];
  total: number;
}

const TOKEN_KEY = 'korva.token';

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let onExpired: () => void = () => {};

export function setToken(t: string) {
  token = t;
  if (t) sessionStorage.setItem(TOKEN_KEY, t);
  else sessionStorage.removeItem(TOKEN_KEY);
}
export const hasToken = () => token !== '';
export function onSessionExpired(f: () => void) {
  onExpired = f;
}

interface Envelope {
  errcode: number;
  errmsg: string;
  data?: unknown;
  total_count?: number;
}

async function call(method: string, path: string, body?: unknown, withToken = true): Promise<Envelope> {
  const headers: Record<string, string> = {};
  if (withToken && token) headers.Authorization = 'Bearer ' + token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    throw new ApiError('network', '');
  }
  const text = await res.text().catch(() => '');
  let env: Envelope | null = null;
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object' && typeof v.errcode === 'number') env = v as Envelope;
  } catch {
    /* not JSON */
  }
  if (res.status === 401 || env?.errcode === 100401) {
    if (withToken) onExpired();
    throw new ApiError('auth', env?.errmsg || 'Unauthorized', 100401, 401);
  }
  if (!env) {
    if (res.status === 404) throw new ApiError('missing', text.trim(), 0, 404);
    if (res.status === 502 || res.status === 503 || res.status === 504) throw new ApiError('network', '');
    throw new ApiError('bad', text.trim().slice(0, 200), 0, res.status);
  }
  if (env.errcode !== 0) throw new ApiError('server', env.errmsg, env.errcode, res.status);
  return env;
}

export async function get<T>(path: string): Promise<T> {
  return (await call('GET', path)).data as T;
}
export async function page<T>(path: string): Promise<Page<T>> {
  const e = await call('GET', path);
  return { data: (e.data as T[]) || [], total: e.total_count || 0 };
}
export async function send<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  return (await call(method, path, body ?? {})).data as T;
}

// Whether the browser's session cookie still carries a login: the
// websocket authenticates with it alone.
export async function sessionAlive(): Promise<boolean | null> {
  try {
    await call('GET', '/v1/device/status', undefined, false);
    return true;
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'auth') return false;
    return null;
  }
}

// A value that is already percent-encoded and goes into a query as it is.
export class Encoded {
  constructor(readonly text: string) {}
}

export function qs(params: Record<string, string | number | Encoded | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === '') continue;
    parts.push(encodeURIComponent(k) + '=' + (v instanceof Encoded ? v.text : encodeURIComponent(String(v))));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

// Records as the agent sends them.
export interface Job {
  id: number;
  job_name: string;
  is_enabled: boolean;
  type: string;
  source: string;
  schedule_type: string;
  cron_month: string;
  cron_day: string;
  cron_week: string;
  cron_hour: string;
  cron_minute: string;
  cron_second: string;
  cron_interval: string;
  reserve_day: number;
  deleted: boolean;
  last_backup_time: number;
  total_data_size: number;
  last_data_size: number;
  file_type: string;
  databasename: string;
  username: string;
  host: string;
  pwd: string;
  port: string;
  status?: string;
  updated_at: string;
}

export interface TaskResult {
  type: string;
  job_id: number;
  task_id: number;
  progress: number;
  status: string;
  last_data_size: number;
  log: string;
  snapshot_hash: string;
  new_data_size: number;
  new_file_count: number;
  created_at: string;
  updated_at: string;
}

export interface FileInfo {
  abs: string;
  name: string;
  is_dir: boolean;
}

export interface SnapshotEntry {
  name: string;
  type: string;
  path: string;
  size?: number;
}

// One entry of a snapshot's folder or of a search in it. A folder's files
// and bytes count everything beneath it; null while the agent is still
// listing the snapshot. A path that is not valid UTF-8 is
// shown with replacement characters; path_bytes then holds its exact bytes,
// percent-encoded, and is what the agent is asked with.
export interface SnapshotItem {
  name: string;
  type: string;
  path: string;
  path_bytes?: string;
  size?: number;
  mtime?: string;
  files?: number | null;
  bytes?: number | null;
}

// complete false: answered before the agent had listed the whole snapshot
// (its subfolders' totals null, a sort by size keeps them by name).
export interface FolderPage {
  path: string;
  path_bytes?: string;
  total: number;
  pages: number;
  complete?: boolean;
  entries: SnapshotItem[] | null;
}

// How far the agent's listing of a snapshot is.
export interface ListingStatus {
  complete: boolean;
  listing: boolean;
  entries: number;
}

export interface SearchPage {
  total: number;
  pages: number;
  entries: SnapshotItem[] | null;
}

// A run of a job whose snapshot holds a path, newest first; changed says
// the path differs from the next older one.
export interface Version {
  task_id: number;
  snapshot_hash: string;
  time?: string;
  size?: number;
  mtime?: string;
  changed?: boolean;
}

// A path of a snapshot as the console shows it and as a query carries it:
// its exact bytes percent-encoded when the agent gave them (a path that is
// not valid UTF-8), else the shown path encoded.
export interface SnapPath {
  path: string;
  q: string;
}
export const snapPath = (path: string, pathBytes?: string): SnapPath => ({
  path,
  q: typeof pathBytes === 'string' && pathBytes !== '' ? pathBytes : encodeURIComponent(path),
});
export const entryPath = (e: { path: string; path_bytes?: string }) => snapPath(e.path, e.path_bytes);
export const ROOT: SnapPath = snapPath('/');

// Percent-encoded text as it reads: bytes that are no UTF-8 become
// replacement characters instead of failing the whole text.
export function decodeLenient(s: string): string {
  const utf8 = new TextDecoder();
  return s.replace(/(?:%[0-9a-f]{2})+/gi, (run) => utf8.decode(Uint8Array.from(run.slice(1).split('%'), (h) => parseInt(h, 16))));
}
// An encoded path (or name) as an address carries it.
export const fromEncoded = (q: string): SnapPath => ({ path: decodeLenient(q), q });

// A plain link: the session cookie carries the login.
export const downloadUrl = (snapshot: string, p: SnapPath) => '/v1/snapshot/' + snapshot + '/download' + qs({ path: new Encoded(p.q) });

export function jobSources(j: Job): string[] {
  try {
    const v = JSON.parse(j.source);
    return Array.isArray(v) ? v.map(String) : [];
  } catch {
    return j.source ? [j.source] : [];
  }
}
