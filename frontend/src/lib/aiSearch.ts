// The searches that read the AI engine's stored results: spoken words in the
// transcripts and media found by meaning. They answer from their own routes,
// not from the media listing, so the library grid switches its source.
import type { LibraryFilter, SearchMode } from "./filters";

export type AISearchMode = "semantic" | "transcript";

export interface TranscriptMatch {
  media_id: number;
  media_title: string;
  thumb_path: string | null;
  start_seconds: number;
  text: string;
}

export const SEMANTIC_LIMIT = 50;

export function isAISearchMode(mode: SearchMode): mode is AISearchMode {
  return mode === "semantic" || mode === "transcript";
}

// The request for an AI search, or null when the view is an ordinary listing
// or the query is still empty (both routes would answer [] anyway).
export function aiSearchPath(filter: Pick<LibraryFilter, "q" | "mode">): string | null {
  const q = filter.q.trim();
  if (!isAISearchMode(filter.mode) || !q) return null;
  const p = new URLSearchParams({ q });
  if (filter.mode === "semantic") p.set("limit", String(SEMANTIC_LIMIT));
  return `/api/ai/search/${filter.mode === "semantic" ? "semantic" : "transcripts"}?${p}`;
}

// The address of the item page that starts playing at a transcript cue.
export function transcriptHitLink(hit: Pick<TranscriptMatch, "media_id" | "start_seconds">): string {
  const at = Math.max(0, Math.round(hit.start_seconds * 100) / 100);
  return `/media/${hit.media_id}?t=${at}`;
}

// The `t` of an item page address: seconds to start at, or null.
export function startTimeFrom(search: URLSearchParams): number | null {
  const raw = search.get("t");
  if (raw === null || raw.trim() === "") return null;
  const t = Number(raw);
  return Number.isFinite(t) && t >= 0 ? t : null;
}

// A search that finds any transcript at all: every word of a transcript
// starts with a letter or a digit, and the search ignores case and accents.
export const ANY_TRANSCRIPT_QUERY = [..."abcdefghijklmnopqrstuvwxyz0123456789"].map((c) => `${c}*`).join(" OR ");

export const NO_TRANSCRIPTS_HINT =
  "No video has a transcript yet. To make one, open a video and choose \"Analyse for: a transcript\"; " +
  "this needs your consent to AI analysis of media.";

// What the page says while an AI search has nothing to show; `transcripts`
// tells whether any transcript exists (null while unknown).
export function aiSearchHint(mode: AISearchMode, q: string, transcripts: boolean | null = null): string {
  if (!q.trim())
    return mode === "semantic"
      ? "Describe what you are looking for, e.g. \"a dog on the beach\"."
      : "Type words that are spoken in a video; quotes make a phrase, a trailing * a prefix.";
  if (mode === "semantic") return "No media match this description.";
  return transcripts === false ? NO_TRANSCRIPTS_HINT : "No transcript contains these words.";
}

// Whether any transcript exists: asked only when a search found nothing.
export async function anyTranscript(get: (path: string) => Promise<unknown[] | null>): Promise<boolean> {
  const hits = await get(`/api/ai/search/transcripts?${new URLSearchParams({ q: ANY_TRANSCRIPT_QUERY })}`);
  return (hits ?? []).length > 0;
}
