import { MouseEvent, PointerEvent, ReactNode, useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import type { MediaItem } from "../lib/types";
import { formatDuration, parseOverlay, titleOf } from "../lib/format";
import { expectedFrames, tileForFraction, TILE_HEIGHT, TILE_WIDTH } from "../lib/trickplay";
import { Stars } from "./Stars";
import { TagChip } from "./TagChip";
import { readableOn } from "../lib/contrast";
import { Check, Heart, ThumbsUp } from "lucide-react";
import { Icon } from "./Icon";

export function spriteUrl(item: MediaItem): string | null {
  if (!item.trickplay_path) return null;
  const name = item.trickplay_path.split("/").pop() ?? "";
  return name ? `/trickplay/${name.replace(/\.vtt$/, ".jpg")}` : null;
}

// Background position, in per cent, that shows one tile of the sheet scaled
// to the card: with a background of n tiles, p% moves it by p/100·(n−1) tiles.
function spritePosition(tile: { x: number; y: number }, sheet: Sheet): string {
  const columns = Math.floor(sheet.width / TILE_WIDTH);
  const rows = Math.floor(sheet.height / TILE_HEIGHT);
  const column = tile.x / TILE_WIDTH;
  const row = tile.y / TILE_HEIGHT;
  const px = columns > 1 ? (column / (columns - 1)) * 100 : 0;
  const py = rows > 1 ? (row / (rows - 1)) * 100 : 0;
  return `${px}% ${py}%`;
}

interface Sheet {
  url: string;
  width: number;
  height: number;
}

// How long the pointer rests on a video's card before its preview clip
// plays; moving it scrubs through the trickplay sheet instead.
export const PREVIEW_DELAY_MS = 600;

function canHover(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(hover: hover)").matches;
}

// One card of the grid: thumbnail, overlays placed by the item's layout, and
// scrubbing through the trickplay sheet while the pointer moves over it.
export interface CardClick {
  ctrl: boolean;
  shift: boolean;
  checkbox: boolean;
}

export function MediaCard({
  item,
  selected,
  checked,
  onPick,
}: {
  item: MediaItem;
  selected?: boolean;
  checked?: boolean;
  // Answers true when the click changed the selection instead of opening the item.
  onPick?: (click: CardClick) => boolean;
}) {
  const [sheet, setSheet] = useState<Sheet | null>(null);
  const [tile, setTile] = useState<{ x: number; y: number } | null>(null);
  const loading = useRef(false);
  // Where the pointer is over the card (0..1), null when it is elsewhere: a
  // sheet that arrives while the pointer rests still shows the right tile.
  const pointer = useRef<number | null>(null);
  const sprite = spriteUrl(item);
  const layout = parseOverlay(item.overlay_layout);
  const [preview, setPreview] = useState<"off" | "loading" | "playing">("off");
  const rest = useRef<number | undefined>(undefined);
  const hasClip = item.media_type === "video";

  useEffect(() => () => window.clearTimeout(rest.current), []);

  // A mouse that comes to rest starts the clip; one that moves stops it.
  function restart(event: PointerEvent<HTMLDivElement>) {
    if (!hasClip || event.pointerType !== "mouse" || !canHover()) return;
    window.clearTimeout(rest.current);
    setPreview("off");
    rest.current = window.setTimeout(() => setPreview("loading"), PREVIEW_DELAY_MS);
  }

  const tileAt = (fraction: number, loaded: Sheet) =>
    tileForFraction(fraction, loaded.width, loaded.height, expectedFrames(item.duration_seconds));

  function loadSheet() {
    if (!sprite || sheet || loading.current) return;
    loading.current = true;
    const image = new Image();
    image.onload = () => {
      const loaded = { url: sprite, width: image.naturalWidth, height: image.naturalHeight };
      setSheet(loaded);
      if (pointer.current !== null) setTile(tileAt(pointer.current, loaded));
    };
    image.onerror = () => {
      loading.current = false; // try again at the next hover
    };
    image.src = sprite;
  }

  function scrub(event: MouseEvent<HTMLDivElement>) {
    const box = event.currentTarget.getBoundingClientRect();
    pointer.current = (event.clientX - box.left) / box.width;
    loadSheet();
    if (sheet) setTile(tileAt(pointer.current, sheet));
  }

  function leave() {
    pointer.current = null;
    setTile(null);
    window.clearTimeout(rest.current);
    setPreview("off");
  }

  const elements: Record<string, ReactNode> = {
    heart: item.favorite ? (
      <span className="ov-heart" title="Favourite" aria-label="Favourite">
        <Icon icon={Heart} filled />
      </span>
    ) : null,
    stars: item.rating ? <Stars value={item.rating} small /> : null,
    thumbs: item.thumbs_up > 0 ? <span className="ov-badge" title="Thumbs up"><Icon icon={ThumbsUp} size={12} /> {item.thumbs_up}</span> : null,
    duration: item.duration_seconds ? <span className="ov-badge">{formatDuration(item.duration_seconds)}</span> : null,
    organized: item.organized ? (
      <span className="ov-badge" title="Organised">
        <Icon icon={Check} size={12} />
      </span>
    ) : null,
    pennants: item.pennants?.length ? (
      <span className="ov-pennants">
        {item.pennants.map((p) => (
          <span key={p.id} className="pennant" style={{ background: p.color, color: readableOn(p.color, p.text_color) }} title={p.name}>
            {p.short_label}
          </span>
        ))}
      </span>
    ) : null,
    tags: item.tags?.length ? (
      <span className="ov-tags">
        {item.tags.slice(0, 4).map((t) => (
          <TagChip key={t.id} tag={t} />
        ))}
      </span>
    ) : null,
  };
  const zones = new Map<string, ReactNode[]>();
  for (const [name, node] of Object.entries(elements)) {
    if (!node) continue;
    const code = layout[name] ?? "TL";
    zones.set(code, [...(zones.get(code) ?? []), <span key={name}>{node}</span>]);
  }

  return (
    <Link
      to={`/media/${item.id}`}
      className={`card${selected ? " card-selected" : ""}${checked ? " card-checked" : ""}${item.color_label ? ` label-${item.color_label}` : ""}`}
      data-testid="media-card"
      data-id={item.id}
      data-checked={checked ? "true" : "false"}
      title={titleOf(item)}
      onClick={(event) => {
        if (!onPick) return;
        const checkbox = (event.target as HTMLElement).closest("[data-role=card-check]") !== null;
        if (onPick({ ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey, checkbox })) event.preventDefault();
      }}
    >
      {onPick && (
        <span
          className="card-check"
          data-role="card-check"
          role="checkbox"
          aria-checked={!!checked}
          aria-label={`Select ${titleOf(item)}`}
        >
          {checked && <Icon icon={Check} size={14} />}
        </span>
      )}
      <div
        className="card-image"
        onMouseEnter={loadSheet}
        onMouseMove={scrub}
        onMouseLeave={leave}
        onPointerEnter={restart}
        onPointerMove={(e) => (e.movementX !== 0 || e.movementY !== 0) && restart(e)}
      >
        {item.thumb_path ? (
          <img src={`/thumbs/${encodeURIComponent(item.thumb_path)}`} alt="" loading="lazy" />
        ) : (
          <div className="no-thumb">{item.media_type === "photo" ? "Photo" : "Video"}</div>
        )}
        {sheet && tile && (
          <div
            className="scrub"
            data-testid="scrub"
            style={{
              backgroundImage: `url(${sheet.url})`,
              backgroundPosition: spritePosition(tile, sheet),
              backgroundSize: `${(sheet.width / TILE_WIDTH) * 100}% ${(sheet.height / TILE_HEIGHT) * 100}%`,
            }}
          />
        )}
        {preview !== "off" && (
          <video
            className="card-preview"
            data-testid="card-preview"
            data-state={preview}
            src={`/api/media/${item.id}/preview-clip`}
            style={preview === "playing" ? undefined : { opacity: 0 }}
            muted
            autoPlay
            loop
            playsInline
            onPlaying={() => setPreview("playing")}
            onError={() => setPreview("off")}
          />
        )}
        {[...zones.entries()].map(([code, nodes]) => (
          <div key={code} className={`zone zone-${code}`}>
            {nodes}
          </div>
        ))}
      </div>
      <div className="card-title">{titleOf(item)}</div>
    </Link>
  );
}
