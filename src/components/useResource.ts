import { DependencyList, useEffect, useState } from 'react';

export interface ResourceState<T> {
  value?: T;
  loading: boolean;
  error?: string;
}

/** The text to show for a failed resource call: Grafana's fetch errors carry the reply body. */
export function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null) {
    const { data, message } = error as { data?: { message?: unknown }; message?: unknown };
    if (typeof data?.message === 'string') {
      return data.message;
    }
    if (typeof message === 'string') {
      return message;
    }
  }
  return String(error);
}

/**
 * Runs `load` whenever `deps` change and keeps the latest outcome; a reply that arrives after the
 * dependencies changed again is dropped. `load` returning undefined means nothing to load.
 */
export function useResource<T>(load: () => Promise<T> | undefined, deps: DependencyList): ResourceState<T> {
  const [state, setState] = useState<ResourceState<T>>({ loading: false });
  useEffect(() => {
    const pending = load();
    if (!pending) {
      setState({ loading: false });
      return;
    }
    let current = true;
    setState((previous) => ({ ...previous, loading: true }));
    pending.then(
      (value) => current && setState({ value, loading: false }),
      (error: unknown) => current && setState({ loading: false, error: errorText(error) })
    );
    return () => {
      current = false;
    };
    // The caller names what `load` depends on.
  }, deps);
  return state;
}
