import { useState } from "react";
import { RefreshCw } from "lucide-react";
import { type DerivedKind } from "../lib/regenerate";
import type { MediaItem } from "../lib/types";
import { useRemake } from "../lib/useRemake";
import { Icon } from "./Icon";
import { RemakeProgressLine } from "./RemakeProgressLine";

const TRICKPLAY_MIN_SECONDS = 10;

const WHAT: Record<DerivedKind, string> = { thumbs: "Thumbnail", previews: "Preview clip", trickplay: "Trickplay sheet" };

// The files made from this item, made again on request: its thumbnail, and
// for a video its preview clip and the trickplay sheet of its seek bar.
export function ItemRemake({ item, onChanged }: { item: MediaItem; onChanged: () => void }) {
  // Each finished thumbnail gets a new address, so the new picture shows.
  const [shown, setShown] = useState(0);
  const kinds: DerivedKind[] = ["thumbs"];
  if (item.media_type === "video") kinds.push("previews");
  // Videos shorter than that get no sheet.
  if (item.media_type === "video" && (item.duration_seconds ?? 0) >= TRICKPLAY_MIN_SECONDS) kinds.push("trickplay");
  return (
    <section aria-label="Derived files" data-testid="item-remake">
      <h2>Thumbnail, preview and trickplay</h2>
      {item.thumb_path && (
        <img
          className="remake-thumb"
          src={`/thumbs/${encodeURIComponent(item.thumb_path)}${shown ? `?v=${shown}` : ""}`}
          alt={`Thumbnail of ${item.display_title || item.original_name}`}
          data-testid="item-thumbnail"
        />
      )}
      {kinds.map((kind) => (
        <RemakeOne
          key={kind}
          kind={kind}
          id={item.id}
          onEnd={() => {
            if (kind === "thumbs") setShown(Date.now());
            onChanged();
          }}
        />
      ))}
    </section>
  );
}

function RemakeOne({ kind, id, onEnd }: { kind: DerivedKind; id: number; onEnd: () => void }) {
  const remake = useRemake(kind, onEnd);
  return (
    <div className="remake-one">
      <button type="button" disabled={remake.busy} onClick={() => remake.start({ ids: [id] })}>
        <Icon icon={RefreshCw} className={remake.busy ? "spin" : undefined} /> Remake {WHAT[kind].toLowerCase()}
      </button>
      <RemakeProgressLine label={WHAT[kind]} progress={remake.progress} error={remake.error} />
    </div>
  );
}
