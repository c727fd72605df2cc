import { useCallback, useEffect, useState } from "react";
import { api } from "./api";
import { SERVER_BACK_EVENT } from "./serverState";

// Loads one value with `load` (null: nothing to load yet) whenever `key`
// changes; `reload` loads it again after an edit.
export function useLoaded<T>(
  load: (() => Promise<T>) | null,
  key: string,
): {
  data: T | null;
  error: unknown;
  loading: boolean;
  reload: () => void;
} {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    if (!load) return;
    let current = true;
    setLoading(true);
    load()
      .then((value) => {
        if (!current) return;
        setData(value);
        setError(null);
      })
      .catch((err: unknown) => current && setError(err))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [key, generation]); // eslint-disable-line react-hooks/exhaustive-deps

  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  useServerBack(reload, error !== null);
  return { data, error, loading, reload };
}

// Loads one GET resource; `reload` fetches it again after an edit.
export function useApi<T>(path: string | null) {
  return useLoaded<T>(path ? () => api.get<T>(path) : null, path ?? "");
}

// Calls `reload` when the server answers again after it could not be reached,
// while `failed` holds: a view that failed meanwhile recovers by itself.
export function useServerBack(reload: () => void, failed: boolean) {
  useEffect(() => {
    if (!failed) return;
    window.addEventListener(SERVER_BACK_EVENT, reload);
    return () => window.removeEventListener(SERVER_BACK_EVENT, reload);
  }, [reload, failed]);
}
