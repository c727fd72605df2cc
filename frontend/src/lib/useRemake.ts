import { useEffect, useState } from "react";
import { errorText } from "./api";
import { type DerivedKind, remakeProgress, type RemakeProgress, type RemakeRequest, startRemake } from "./regenerate";
import { pollTasksNow, useTaskFeed } from "./taskFeed";

const ended = (p: RemakeProgress | null) => p?.state === "done" || p?.state === "failed";

// One remake button's run: started by `start`, followed through the task
// feed until it ends, and then kept as it ended (the server drops the task
// soon after); `onEnd` runs once when it did.
export function useRemake(kind: DerivedKind, onEnd?: (progress: RemakeProgress) => void) {
  const { tasks } = useTaskFeed();
  const [asked, setAsked] = useState<number | null>(null);
  const [final, setFinal] = useState<RemakeProgress | null>(null);
  const [error, setError] = useState("");
  const live = asked === null || final ? null : remakeProgress(kind, tasks, asked);

  useEffect(() => {
    if (!live || !ended(live)) return;
    setFinal(live);
    onEnd?.(live);
  }, [live?.state]); // eslint-disable-line react-hooks/exhaustive-deps

  async function start(request: RemakeRequest) {
    setError("");
    setFinal(null);
    try {
      setAsked(await startRemake(kind, request));
      pollTasksNow();
    } catch (err) {
      setAsked(null);
      setError(errorText(err));
    }
  }

  const progress = final ?? live;
  return { start, progress, error, busy: progress !== null && !ended(progress) };
}
