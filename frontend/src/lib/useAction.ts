import { useState } from "react";
import { errorText } from "./api";

// Whether a view's request runs, and the text of its last failure. `run`
// clears the failure, runs `work` while busy, keeps what it throws as text
// ("label: text" when a label is given) and tells whether it succeeded.
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  async function run(work: () => Promise<unknown>, label?: string): Promise<boolean> {
    setBusy(true);
    setError("");
    try {
      await work();
      return true;
    } catch (err) {
      setError(label ? `${label}: ${errorText(err)}` : errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  }
  return { busy, error, setError, run };
}

// One button's request: its last result, its failure text and whether it runs.
export function useAction<T>() {
  const [value, setValue] = useState<T | null>(null);
  const task = useBusy();
  const run = (work: () => Promise<T>) => task.run(async () => setValue(await work()));
  return { value, error: task.error, busy: task.busy, run };
}
