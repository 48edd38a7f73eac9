// The console's websocket: progress of the backups, restores and updates
// that this browser session started. It authenticates with the session
// cookie, so when it can't be opened the page asks the agent whether that
// session still exists: if not, the login has ended; if the agent doesn't
// answer, it is down or restarting and the socket is tried again.
import { sessionAlive } from './api';
import { signal } from './state';

export type LiveState = 'off' | 'connecting' | 'on' | 'lost' | 'down';
export interface LiveMsg {
  kind: 'backup' | 'restore' | 'update';
  data: any;
}

export const liveState = signal<LiveState>('off');
const listeners = new Set<(m: LiveMsg) => void>();
let ws: WebSocket | null = null;
let timer = 0;
let attempt = 0;
let wanted = false;
let onEnded: () => void = () => {};
// Called after a reconnect: what happened meanwhile was not pushed.
const resynced = new Set<() => void>();

export function onLiveMessage(f: (m: LiveMsg) => void) {
  listeners.add(f);
  return () => listeners.delete(f);
}
export function onResync(f: () => void) {
  resynced.add(f);
  return () => resynced.delete(f);
}

export function startLive(ended: () => void) {
  onEnded = ended;
  wanted = true;
  attempt = 0;
  open();
}

export function stopLive() {
  wanted = false;
  clearTimeout(timer);
  if (ws) {
    ws.onclose = null;
    ws.close();
    ws = null;
  }
  liveState.set('off');
}

export function reconnectNow() {
  if (!wanted) return;
  clearTimeout(timer);
  attempt = 0;
  open();
}

function open() {
  if (ws) {
    ws.onclose = null;
    ws.close();
  }
  const wasLost = liveState.get() === 'lost' || liveState.get() === 'down';
  liveState.set(wasLost ? liveState.get() : 'connecting');
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(proto + '//' + location.host + '/v1/ws');
  ws = sock;
  let opened = false;
  sock.onopen = () => {
    opened = true;
    attempt = 0;
    liveState.set('on');
    if (wasLost) for (const f of [...resynced]) f();
  };
  sock.onmessage = (ev) => {
    let m: LiveMsg;
    try {
      m = JSON.parse(String(ev.data));
    } catch {
      return;
    }
    if (!m || typeof m.kind !== 'string') return;
    for (const f of [...listeners]) f(m);
  };
  sock.onclose = async () => {
    if (ws !== sock || !wanted) return;
    ws = null;
    if (!opened || attempt > 0) {
      const alive = await sessionAlive();
      if (!wanted) return;
      if (alive === false) {
        wanted = false;
        liveState.set('off');
        onEnded();
        return;
      }
      liveState.set(alive === null ? 'down' : 'lost');
    } else {
      liveState.set('lost');
    }
    attempt++;
    const delay = Math.min(10000, 500 * 2 ** Math.min(attempt, 5));
    timer = window.setTimeout(open, delay);
  };
}
