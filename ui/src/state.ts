// A value that screens can watch: the smallest store that does the job.
import { useEffect, useState } from 'preact/hooks';

export interface Signal<T> {
  get(): T;
  set(v: T): void;
  watch(f: (v: T) => void): () => void;
}

export function signal<T>(value: T): Signal<T> {
  const watchers = new Set<(v: T) => void>();
  return {
    get: () => value,
    set(v: T) {
      value = v;
      for (const w of [...watchers]) w(v);
    },
    watch(f) {
      watchers.add(f);
      return () => watchers.delete(f);
    },
  };
}

export function useSignal<T>(s: Signal<T>): T {
  const [v, setV] = useState(s.get());
  useEffect(() => {
    setV(s.get());
    return s.watch(setV);
  }, [s]);
  return v;
}
