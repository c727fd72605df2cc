import { useEffect, useRef, useState } from "react";
import { errorText } from "./api";
import { type DerivedKind, followRemake, NOT_SEEN, remakeEnded, type RemakeFollow, type RemakeProgress, type RemakeRequest, startRemake } from "./regenerate";
import { pollTasksNow, useTaskFeed } from "./taskFeed";

// One remake button's run: started by `start`, followed through the task
// feed until it ends, and then kept as it ended (the server drops the task
// soon after); a run the server no longer lists ends too, within a few
// seconds. `onEnd` runs once when it did.
export function useRemake(kind: DerivedKind, onEnd?: (progress: RemakeProgress) => void) {
  const feed = useTaskFeed();
  const [asked, setAsked] = useState<number | null>(null);
  const [progress, setProgress] = useState<RemakeProgress | null>(null);
  const follow = useRef<RemakeFollow>(NOT_SEEN);
  const [error, setError] = useState("");

  useEffect(() => {
    // A list asked for before the run was cannot know it.
    if (asked === null || remakeEnded(progress) || feed.askedAt < asked) return;
    const next = followRemake(kind, feed.tasks, asked, follow.current, Date.now());
    follow.current = next.follow;
    setProgress(next.progress);
    if (remakeEnded(next.progress)) onEnd?.(next.progress);
  }, [feed, asked]); // eslint-disable-line react-hooks/exhaustive-deps

  async function start(request: RemakeRequest) {
    setError("");
    setProgress(null);
    follow.current = NOT_SEEN;
    try {
      const at = await startRemake(kind, request);
      setProgress({ state: "waiting", current: 0, total: 0, text: "Waiting for its turn…" });
      setAsked(at);
      pollTasksNow();
    } catch (err) {
      setAsked(null);
      setError(errorText(err));
    }
  }

  return { start, progress, error, busy: progress !== null && !remakeEnded(progress) };
}
