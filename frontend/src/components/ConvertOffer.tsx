import { useEffect, useState } from "react";
import { api, errorText } from "../lib/api";
import { conversionOf, SEEK_NOTICE } from "../lib/playback";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import type { MediaItem } from "../lib/types";

type Phase = "offer" | "starting" | "converting" | "failed" | "compatible";

// Beside a player that plays through the live conversion: why seeking jumps
// back, and the one-time conversion to MP4 with its progress. Once the
// server has recorded the new file, `onConverted` lets the page read the
// item again, and the player plays the MP4 directly.
export function ConvertOffer({ item, onConverted }: { item: MediaItem; onConverted: () => void }) {
  const [phase, setPhase] = useState<Phase>("offer");
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState("");
  const feed = useTaskFeed();

  useEffect(() => {
    if (phase !== "converting") return;
    const now = conversionOf(feed.tasks, item);
    if (now.state === "running") setPercent(now.percent);
    else if (now.state === "failed") setPhase("failed");
    else if (now.state === "done") onConverted();
    // A short conversion can end between two looks at the task list: the
    // stored path tells, as the conversion changes it.
    else
      api
        .get<MediaItem>(`/api/media/${item.id}`)
        .then((stored) => stored.path !== item.path && onConverted())
        .catch(() => {});
  }, [feed.tasks, phase]); // eslint-disable-line react-hooks/exhaustive-deps

  async function convert() {
    setPhase("starting");
    setError("");
    try {
      const reply = await api.post<{ status: string }>(`/api/media/${item.id}/convert-mp4`);
      setPhase(reply.status === "already_compatible" ? "compatible" : "converting");
      pollTasksNow();
    } catch (err) {
      setError(errorText(err));
      setPhase("offer");
    }
  }

  return (
    <div className="convert-offer" data-testid="convert-offer">
      <p className="meta">{SEEK_NOTICE}</p>
      {(phase === "offer" || phase === "starting") && (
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
        <p className="inline-error" role="alert">
          The conversion to MP4 failed; the file is unchanged. The server's log names the reason.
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
