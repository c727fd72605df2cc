// The AI job worker's status as the browser shows it, and the review of the
// tag suggestions the models made. Every text from the server or a model is
// handed to React as text, never as markup.

import { ApiError, api, openReply } from "./api";
import { readSSE, type SSEFrame } from "./sse";
import type { MediaPage } from "./types";

export interface AIJobStatus {
  active: boolean;
  job_type: string;
  media_id?: number;
  current: number;
  total: number;
  status: string; // "idle", "running" or "paused"
  message: string;
  priority: number;
}

export interface JobView {
  state: "idle" | "running" | "paused";
  headline: string;
  progress: string; // "3 of 10", or "" without a total
  fraction: number | null; // 0..1 for a progress bar, null without a total
  mediaId: number | null;
  message: string;
}

// A status record as plain words. An unknown status word is shown as the
// server sent it rather than guessed at.
export function describeJobStatus(s: AIJobStatus): JobView {
  const state = s.status === "paused" ? "paused" : s.status === "running" || s.active ? "running" : "idle";
  const job = s.job_type ? s.job_type.replace(/_/g, " ") : "";
  let headline: string;
  if (state === "paused") headline = job ? `Paused: ${job}` : "Paused";
  else if (state === "running") headline = job ? `Running: ${job}` : "Running";
  else headline = "Idle";
  if (s.status && !["idle", "running", "paused"].includes(s.status)) headline = `${headline} (${s.status})`;
  const hasTotal = state !== "idle" && s.total > 0;
  return {
    state,
    headline,
    progress: hasTotal ? `${s.current} of ${s.total}` : "",
    fraction: hasTotal ? Math.min(1, Math.max(0, s.current / s.total)) : null,
    mediaId: s.media_id && s.media_id > 0 ? s.media_id : null,
    message: s.message ?? "",
  };
}

export function isJobStatus(v: unknown): v is AIJobStatus {
  if (typeof v !== "object" || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o.status === "string" && typeof o.current === "number" && typeof o.total === "number";
}

// Follows the job status stream until `signal` aborts or the server ends it.
// A refusal before the stream starts (no worker) is an ApiError with the
// server's text.
export async function followJobStream(onStatus: (s: AIJobStatus) => void, signal: AbortSignal): Promise<void> {
  const path = "/api/ai/jobs/stream";
  let reply: Response;
  try {
    reply = await openReply(path, { signal });
  } catch (err) {
    // An abort before the reply came is the caller's own stop.
    if (signal.aborted && err instanceof ApiError && err.status === 0) return;
    throw err;
  }
  if (!reply.body) return;
  try {
    await readSSE(reply.body, (frame: SSEFrame) => {
      if (frame.ok && isJobStatus(frame.value)) onStatus(frame.value);
    });
  } catch {
    // an abort or a broken connection ends the stream; the caller retries
  }
}

export type JobControl = "pause" | "resume" | "stop";

export function controlJobs(action: JobControl): Promise<{ status: string }> {
  return api.post(`/api/ai/jobs/${action}`);
}

export interface QueuedReply {
  status: string;
  count: number;
  message: string;
}

export function analyseItem(mediaId: number): Promise<QueuedReply> {
  return api.post(`/api/ai/full-analyze/${mediaId}`);
}

// The analyses one item can be given, with the route that queues each.
export type ItemJob = "full" | "clip_analysis" | "caption" | "auto_tag" | "scene_detect" | "transcribe";

export const ITEM_JOBS: { job: ItemJob; label: string; route: string; videoOnly: boolean }[] = [
  { job: "full", label: "everything", route: "full-analyze", videoOnly: false },
  { job: "clip_analysis", label: "tags from the image", route: "analyze", videoOnly: false },
  { job: "caption", label: "a description (vision model)", route: "caption", videoOnly: false },
  { job: "auto_tag", label: "tags from the vision model", route: "auto-tag", videoOnly: false },
  { job: "scene_detect", label: "scene changes as markers", route: "scenes", videoOnly: true },
  { job: "transcribe", label: "a transcript", route: "transcribe", videoOnly: true },
];

export interface ItemJobReply {
  status: string;
  job_type?: string;
  count?: number;
  message?: string;
}

export function startItemJob(mediaId: number, job: ItemJob): Promise<ItemJobReply> {
  const entry = ITEM_JOBS.find((j) => j.job === job);
  if (!entry) return Promise.reject(new ApiError(400, `Unknown analysis "${job}".`, ""));
  return api.post(`/api/ai/${entry.route}/${mediaId}`);
}

// The queue's answer in words; the server's own message when it sends one.
export function itemJobText(reply: ItemJobReply): string {
  if (reply.message) return reply.message;
  if (reply.status === "already_transcribed") return "This item has a transcript already.";
  if (reply.status === "queued") return `Queued: ${(reply.job_type ?? "analysis").replace(/_/g, " ")}.`;
  return `The server answered "${reply.status}".`;
}

const ID_PAGE = 5000;

// Every item id of the library, page by page, for a whole-library analysis
// (the analysis route takes the list of ids).
export async function libraryIds(): Promise<number[]> {
  const ids: number[] = [];
  for (let offset = 0; ; offset += ID_PAGE) {
    const page = await api.get<MediaPage>(`/api/media?limit=${ID_PAGE}&offset=${offset}`);
    const items = page.items ?? [];
    ids.push(...items.map((i) => i.id));
    if (items.length < ID_PAGE || ids.length >= page.total_count) return ids;
  }
}

export async function analyseLibrary(): Promise<QueuedReply> {
  const ids = await libraryIds();
  if (ids.length === 0) throw new ApiError(400, "The library has no items to analyse.", "/api/ai/full-analyze");
  return analyseItems(ids);
}

// A full analysis of each of `ids`, in the order given.
export function analyseItems(ids: number[]): Promise<QueuedReply> {
  return api.post("/api/ai/full-analyze", { ids });
}

// Tag suggestions.

export interface TagSuggestion {
  id: number;
  media_id: number;
  tag_id: number;
  confidence: number;
  source: string;
  status: string;
  created_at: string;
  tag_name: string;
  tag_color: string | null;
  tag_solid: boolean;
  tag_text_color: string | null;
  media_title: string;
  thumb_path: string | null;
}

export interface SuggestionStats {
  pending: number;
  accepted: number;
  rejected: number;
}

export interface SuggestionGroup {
  mediaId: number;
  title: string;
  suggestions: TagSuggestion[];
}

// The suggestions by item: items in the order of their most confident
// suggestion, each item's suggestions most confident first.
export function groupByMedia(list: TagSuggestion[]): SuggestionGroup[] {
  const groups = new Map<number, SuggestionGroup>();
  for (const s of list) {
    let g = groups.get(s.media_id);
    if (!g) {
      g = { mediaId: s.media_id, title: s.media_title, suggestions: [] };
      groups.set(s.media_id, g);
    }
    g.suggestions.push(s);
  }
  const byConfidence = (a: TagSuggestion, b: TagSuggestion) => b.confidence - a.confidence || a.id - b.id;
  const out = [...groups.values()];
  out.forEach((g) => g.suggestions.sort(byConfidence));
  out.sort((a, b) => byConfidence(a.suggestions[0], b.suggestions[0]) || a.mediaId - b.mediaId);
  return out;
}

// A confidence as a whole percentage; values outside 0..1 are clamped, and a
// value above 1 is taken as already being a percentage.
export function confidenceText(c: number): string {
  if (!Number.isFinite(c)) return "?";
  const pct = c > 1 ? c : c * 100;
  return `${Math.round(Math.min(100, Math.max(0, pct)))}%`;
}

export function listTagSuggestions(status = "pending"): Promise<TagSuggestion[]> {
  return api.get<TagSuggestion[]>(`/api/ai/suggestions/tags?status=${encodeURIComponent(status)}`);
}

export function decideTagSuggestion(id: number, decision: "accept" | "reject"): Promise<{ status: string }> {
  return api.post(`/api/ai/suggestions/tags/${id}/${decision}`);
}

export function decideAllTagSuggestions(decision: "accept" | "reject"): Promise<{ accepted?: number; rejected?: number }> {
  return api.post(`/api/ai/suggestions/tags/${decision}-all`);
}
