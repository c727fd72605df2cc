import { useState } from "react";
import { Check, Sparkles, X } from "lucide-react";
import { confidenceText } from "../lib/aiJobs";
import { formatDuration } from "../lib/format";
import { acceptMarkerSuggestion, defaultSceneLabel, pendingOnly, rejectMarkerSuggestion, type MarkerSuggestion } from "../lib/markerSuggestions";
import { Failure } from "./Failure";
import { Icon } from "./Icon";
import { useBusy } from "../lib/useAction";

// The scene changes the AI proposes as markers, waiting for review; they
// also show as dashed ticks on the seek bar. An accepted one becomes a marker.
export function MarkerSuggestionsReview({
  suggestions,
  error,
  onChanged,
  onSeek,
}: {
  suggestions: MarkerSuggestion[] | null;
  error: unknown;
  onChanged: () => void;
  onSeek: (time: number) => void;
}) {
  const pending = pendingOnly(suggestions);
  const { busy, error: failure, run } = useBusy();
  if (pending.length === 0 && !error && !failure) return null;

  async function act(work: () => Promise<unknown>) {
    await run(work);
    onChanged();
  }

  return (
    <section aria-label="Marker suggestions" data-testid="marker-suggestions">
      <h2>
        <Icon icon={Sparkles} /> Suggested markers <span className="meta">({pending.length})</span>
      </h2>
      <Failure text={error ?? failure} />
      <ul className="analysis-list marker-suggestions">
        {pending.map((s) => (
          <MarkerSuggestionRow key={s.id} suggestion={s} busy={busy} act={act} onSeek={onSeek} />
        ))}
      </ul>
    </section>
  );
}

function MarkerSuggestionRow({
  suggestion: s,
  busy,
  act,
  onSeek,
}: {
  suggestion: MarkerSuggestion;
  busy: boolean;
  act: (work: () => Promise<unknown>) => Promise<void>;
  onSeek: (time: number) => void;
}) {
  const [label, setLabel] = useState("");
  return (
    <li data-testid="marker-suggestion" data-suggestion={s.id} data-time={s.timestamp}>
      <button type="button" className="link-button" onClick={() => onSeek(s.timestamp)} title="Go to this scene">
        {formatDuration(s.timestamp) || "0:00"}
      </button>
      <span className="meta">
        {confidenceText(s.confidence)} · {s.source}
      </span>
      <input aria-label={`Title of the marker at ${formatDuration(s.timestamp) || "0:00"}`} placeholder={defaultSceneLabel(s.timestamp)} value={label} onChange={(e) => setLabel(e.target.value)} />
      <button type="button" disabled={busy} onClick={() => act(() => acceptMarkerSuggestion(s.id, label))}>
        <Icon icon={Check} /> Accept
      </button>
      <button type="button" disabled={busy} onClick={() => act(() => rejectMarkerSuggestion(s.id))}>
        <Icon icon={X} /> Reject
      </button>
    </li>
  );
}
