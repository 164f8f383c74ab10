import { useEffect, useState } from 'react';

import { ResourceState, useResource } from './useResource';

export const SEARCH_DEBOUNCE_MS = 300;

function useDebounced(value: string, delayMs: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return settled;
}

export interface Search<T> extends ResourceState<T[]> {
  /** The name searched for, once typing paused; empty before anything was typed. */
  name: string;
  /** For a Select's onInputChange: only what the user types starts a search. */
  onInputChange: (value: string, meta: { action: string }) => void;
  /** Whether a search has come back, so that "nothing found" may be said. */
  done: boolean;
}

/** A search by typed name that waits for typing to pause and asks once for the whole name. */
export function useSearch<T>(search: (name: string) => Promise<T[]>, deps: unknown[]): Search<T> {
  const [typed, setTyped] = useState('');
  const name = useDebounced(typed.trim(), SEARCH_DEBOUNCE_MS);
  const state = useResource(() => (name === '' ? undefined : search(name)), [name, ...deps]);
  return {
    ...state,
    value: name === '' ? [] : state.value ?? [],
    name,
    onInputChange: (value, { action }) => {
      if (action === 'input-change') {
        setTyped(value);
      }
    },
    done: name !== '' && !state.loading,
  };
}

/** The props that make a Select search as one types; `nothingFound` is said when a search found nothing. */
export function searchSelectProps(search: Search<unknown>, nothingFound: string) {
  return {
    onInputChange: search.onInputChange,
    // The service already matched the name; its matches need not contain the typed text.
    filterOption: () => true,
    isLoading: search.loading,
    placeholder: 'Search by name',
    noOptionsMessage: search.done ? nothingFound : 'Type a name to search',
  };
}
