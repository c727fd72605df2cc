import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../lib/api";
import { conversionOf, fileChanged, SEEK_NOTICE } from "../lib/playback";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import type { MediaItem } from "../lib/types";

type Phase = "offer" | "starting" | "converting" | "done" | "failed" | "compatible";

// Beside a player that plays through the live conversion: what seeking can
// do there, and the one-time conversion to MP4 with its progress. Once the
// conversion has ended with a new file, `onConverted` lets the page read the
// item again, and the player plays the MP4 directly.
export function ConvertOffer({ item, onConverted }: { item: MediaItem; onConverted: () => void }) {
  const [phase, setPhase] = useState<Phase>("offer");
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState("");
  const [failure, setFailure] = useState("");
  // Task lists asked for from this moment on know the conversion's task.
  const startedAt = useRef(0);
  const feed = useTaskFeed();

  function converted() {
    setPhase("done");
    onConverted();
  }

  // The task ended and was dropped before this page looked (a hidden tab,
  // a restart of the server): the stored item tells whether a new file came.
  async function endedUnseen() {
    try {
      const stored = await api.get<MediaItem>(`/api/media/${item.id}`);
      if (fileChanged(item, stored)) return converted();
      setFailure("");
      setPhase("failed");
    } catch (err) {
      setFailure(errorText(err));
      setPhase("failed");
    }
  }

  useEffect(() => {
    if (phase !== "converting" || feed.askedAt < startedAt.current) return;
    const now = conversionOf(feed.tasks, item);
    if (now.state === "running") setPercent(now.percent);
    else if (now.state === "done") converted();
    else if (now.state === "failed") {
      setFailure(now.message);
      setPhase("failed");
    } else {
      // Asked for once, so the phase leaves "converting" and no more is asked.
      setPhase("starting");
      void endedUnseen();
    }
  }, [feed, phase]); // eslint-disable-line react-hooks/exhaustive-deps

  async function convert() {
    setPhase("starting");
    setError("");
    try {
      const reply = await api.post<{ status: string }>(`/api/media/${item.id}/convert-mp4`);
      // The server lists the conversion's task from its answer on.
      startedAt.current = Date.now();
      setPhase(reply.status === "already_compatible" ? "compatible" : "converting");
      pollTasksNow();
    } catch (err) {
      setError(errorText(err));
      setPhase("offer");
    }
  }

  if (phase === "done") return null;
  return (
    <div className="convert-offer" data-testid="convert-offer">
      <p className="meta">{SEEK_NOTICE}</p>
      {(phase === "offer" || phase === "starting" || phase === "failed") && (
        <button type="button" disabled={phase === "starting"} onClick={convert}>
          Convert to MP4
        </button>
      )}
      {phase === "converting" && (
        <p role="status" data-testid="convert-progress">
          Converting to MP4… {percent} % <progress max={100} value={percent} aria-label="Conversion to MP4" />
        </p>
      )}
      {phase === "failed" && (
        <p className="inline-error" role="alert" data-testid="convert-failed">
          {failure
            ? `The conversion to MP4 did not finish: ${failure}. The file is unchanged.`
            : "The conversion to MP4 did not finish; the file is unchanged. The server's log names the reason."}
        </p>
      )}
      {phase === "compatible" && <p className="meta">The server finds the file already an MP4 that browsers play, and leaves it as it is.</p>}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
