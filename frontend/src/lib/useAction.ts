import { useState } from "react";
import { errorText } from "./api";

// One button's request: its last result, its failure text and whether it runs.
export function useAction<T>() {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  async function run(work: () => Promise<T>) {
    setBusy(true);
    setError("");
    try {
      setValue(await work());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }
  return { value, error, busy, run };
}
