import { FormEvent, useState } from "react";
import { Bookmark, Play, Trash2, X } from "lucide-react";
import { api, errorText } from "../lib/api";
import { formatDuration } from "../lib/format";
import type { Tag } from "../lib/types";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";
import { TagSelect, useTagChoices } from "./TagSelect";
import type { TagChoices } from "../lib/tagChoices";
import { InlineError } from "./Notices";

export interface Marker {
  id: number;
  media_id: number;
  timestamp_start: number;
  timestamp_end: number | null;
  label: string | null;
  color: string | null;
  screenshot_path: string | null;
  created_at: string;
}

export const MAX_MARKERS = 8;

// The markers of a video: added at the playing position, edited, tagged,
// played in the external player. The server writes them into the file as
// chapters after every change.
export function MarkersPanel({
  mediaId,
  markers,
  error,
  currentTime,
  onChanged,
  onSeek,
}: {
  mediaId: number;
  markers: Marker[];
  error: unknown;
  currentTime: number;
  onChanged: () => void;
  onSeek: (time: number) => void;
}) {
  const [label, setLabel] = useState("");
  const [end, setEnd] = useState("");
  const [failure, setFailure] = useState("");
  const tagChoices = useTagChoices(markers.length > 0);

  async function act(what: string, work: () => Promise<unknown>) {
    setFailure("");
    try {
      await work();
      onChanged();
    } catch (err) {
      setFailure(`${what}: ${errorText(err)}`);
    }
  }

  function add(event: FormEvent) {
    event.preventDefault();
    const start = Math.round(currentTime * 100) / 100;
    const endSeconds = end.trim() === "" ? undefined : Number(end);
    if (endSeconds !== undefined && !(endSeconds > start)) {
      setFailure(`The end must lie after the start (${formatDuration(start)}).`);
      return;
    }
    void act("Add marker", async () => {
      await api.post(`/api/media/${mediaId}/markers`, {
        timestamp_start: start,
        ...(endSeconds !== undefined ? { timestamp_end: endSeconds } : {}),
        ...(label.trim() ? { label: label.trim() } : {}),
      });
      setLabel("");
      setEnd("");
    });
  }

  return (
    <section aria-label="Markers">
      <h2>
        <Icon icon={Bookmark} /> Markers <span className="meta">({markers.length} of {MAX_MARKERS})</span>
      </h2>
      <form className="inline-form" onSubmit={add}>
        <input aria-label="Marker title" placeholder="Title (optional)" value={label} onChange={(e) => setLabel(e.target.value)} />
        <input aria-label="Marker end in seconds" placeholder="End in s (optional)" size={22} value={end} onChange={(e) => setEnd(e.target.value)} />
        <button type="submit" disabled={markers.length >= MAX_MARKERS}>
          Add at {formatDuration(currentTime) || "0:00"}
        </button>
      </form>
      <p className="meta" data-testid="chapters-state">
        {markers.length
          ? `The file carries ${markers.length} chapter${markers.length === 1 ? "" : "s"} from these markers; each change rewrites them in the background.`
          : "No markers: the file carries no chapters."}
      </p>
      <InlineError error={error} />
      {failure && (
        <p className="inline-error" role="alert">
          {failure}
        </p>
      )}
      <ul className="marker-list" data-testid="marker-list">
        {markers.map((m) => (
          <MarkerRow key={m.id} marker={m} act={act} onSeek={onSeek} choices={tagChoices.choices} />
        ))}
      </ul>
    </section>
  );
}

function MarkerRow({
  marker,
  act,
  onSeek,
  choices,
}: {
  marker: Marker;
  act: (what: string, work: () => Promise<unknown>) => Promise<void>;
  onSeek: (time: number) => void;
  choices: TagChoices;
}) {
  const [label, setLabel] = useState(marker.label ?? "");
  const [color, setColor] = useState(marker.color ?? "#f5c542");
  const tags = useApi<Tag[]>(`/api/media/${marker.media_id}/markers/${marker.id}/tags`);
  const base = `/api/media/${marker.media_id}/markers/${marker.id}`;
  const changed = label !== (marker.label ?? "") || color !== (marker.color ?? "#f5c542");

  return (
    <li className="marker" data-testid="marker" data-start={marker.timestamp_start}>
      {marker.screenshot_path && <img className="marker-shot" src={`/thumbs/${encodeURIComponent(marker.screenshot_path)}`} alt="" />}
      <div className="marker-body">
        <button type="button" className="link-button" onClick={() => onSeek(marker.timestamp_start)} title="Go to the marker">
          {formatDuration(marker.timestamp_start)}
          {marker.timestamp_end !== null ? `–${formatDuration(marker.timestamp_end)}` : ""}
        </button>
        <input aria-label="Title of the marker" value={label} onChange={(e) => setLabel(e.target.value)} />
        <input aria-label="Colour of the marker" type="color" value={color} onChange={(e) => setColor(e.target.value)} />
        {changed && (
          <button type="button" onClick={() => act("Save marker", () => api.put(base, { label, color }))}>
            Save
          </button>
        )}
        <button type="button" aria-label="Play in the external player" title="Play in the external player" onClick={() => act("Play", () => api.post(`${base}/play`))}>
          <Icon icon={Play} />
        </button>
        <button type="button" aria-label="Delete the marker" title="Delete the marker" onClick={() => act("Delete marker", () => api.del(base))}>
          <Icon icon={Trash2} />
        </button>
        <div className="chip-list">
          {(tags.data ?? []).map((t) => (
            <span key={t.id} className="chip">
              {t.name}
              <button type="button" aria-label={`Remove ${t.name}`} onClick={() => act("Remove tag", async () => { await api.del(`${base}/tags/${t.id}`); tags.reload(); })}>
                <Icon icon={X} size={12} />
              </button>
            </span>
          ))}
          <TagSelect
            choices={choices}
            label="Tag the marker"
            flagLabel="Country flag for the marker"
            value=""
            onChange={(id) => id && act("Tag marker", async () => { await api.post(`${base}/tags`, { tag_id: Number(id) }); tags.reload(); })}
          />
        </div>
      </div>
    </li>
  );
}
