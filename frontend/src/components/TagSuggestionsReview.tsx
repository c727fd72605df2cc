import { Link } from "react-router-dom";
import { Check, CheckCheck, X } from "lucide-react";
import { errorText } from "../lib/api";
import {
  confidenceText,
  decideAllTagSuggestions,
  decideTagSuggestion,
  groupByMedia,
  type SuggestionStats,
  type TagSuggestion,
} from "../lib/aiJobs";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";
import { TagChip } from "./TagChip";
import { useBusy } from "../lib/useAction";

// The pending tag suggestions of the models, for one item (`mediaId`) or the
// whole library. Tag names and titles come from models and files: they are
// rendered as text only.
export function TagSuggestionsReview({ mediaId, onChanged }: { mediaId?: number; onChanged?: () => void }) {
  const list = useApi<TagSuggestion[]>("/api/ai/suggestions/tags?status=pending");
  const stats = useApi<SuggestionStats>(mediaId === undefined ? "/api/ai/suggestions/tags/stats" : null);
  const { busy, error, run } = useBusy();

  const all = list.data ?? [];
  const shown = mediaId === undefined ? all : all.filter((s) => s.media_id === mediaId);
  const groups = groupByMedia(shown);

  async function act(work: () => Promise<unknown>) {
    await run(work);
    list.reload();
    stats.reload();
    onChanged?.();
  }

  // For one item, "all" means that item's suggestions; the server's accept-all
  // and reject-all take every pending suggestion of the library.
  const decideAll = (decision: "accept" | "reject") =>
    act(async () => {
      if (mediaId === undefined) return decideAllTagSuggestions(decision);
      for (const s of shown) await decideTagSuggestion(s.id, decision);
    });

  if (mediaId !== undefined && shown.length === 0 && !list.error && !error) return null;
  return (
    <section data-testid="tag-suggestions">
      <h2>Tag suggestions</h2>
      {stats.data && (
        <p className="meta" data-testid="tag-suggestion-stats">
          {stats.data.pending} pending · {stats.data.accepted} accepted · {stats.data.rejected} rejected
        </p>
      )}
      {(list.error != null || error) && (
        <p className="inline-error" role="alert">
          {error || errorText(list.error)}
        </p>
      )}
      {list.data && shown.length === 0 && <p className="meta">No suggestions are waiting.</p>}
      {groups.map((g) => (
        <div key={g.mediaId} data-testid="tag-suggestion-group" data-media={g.mediaId}>
          {mediaId === undefined && (
            <h3>
              <Link to={`/media/${g.mediaId}`}>{g.title}</Link>
            </h3>
          )}
          <ul className="analysis-list">
            {g.suggestions.map((s) => (
              <li key={s.id} data-testid="tag-suggestion" data-suggestion={s.id}>
                <TagChip tag={{ name: s.tag_name, color: s.tag_color, solid: s.tag_solid, text_color: s.tag_text_color }} />{" "}
                <span className="meta">
                  {confidenceText(s.confidence)} · {s.source}
                </span>{" "}
                <button type="button" disabled={busy} aria-label={`Accept ${s.tag_name}`} title="Accept" onClick={() => act(() => decideTagSuggestion(s.id, "accept"))}>
                  <Icon icon={Check} /> Accept
                </button>
                <button type="button" disabled={busy} aria-label={`Reject ${s.tag_name}`} title="Reject" onClick={() => act(() => decideTagSuggestion(s.id, "reject"))}>
                  <Icon icon={X} /> Reject
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {shown.length > 0 && (
        <div className="toolbar">
          <button type="button" disabled={busy} onClick={() => decideAll("accept")}>
            <Icon icon={CheckCheck} /> Accept all
          </button>
          <button type="button" disabled={busy} onClick={() => decideAll("reject")}>
            <Icon icon={X} /> Reject all
          </button>
        </div>
      )}
    </section>
  );
}
