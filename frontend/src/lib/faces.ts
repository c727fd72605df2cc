// The face scan, its person suggestions and merge proposals, the face-scan
// jobs and the batch filename analysis, as the browser drives and shows them.
// Names come from files and models: the UI renders them as text only.

import { ApiError, api } from "./api";
import type { TaskInfo } from "./types";

// Face scan.

export interface FaceScanProgress {
  job_type: string;
  current: number;
  total: number;
  status: string; // "idle", "running", "paused" or "done"
  message: string;
  prefilter_processed?: number;
  prefilter_skipped?: number;
}

export interface FaceScanView {
  state: "idle" | "running" | "paused" | "done";
  headline: string;
  progress: string; // "3 of 10", or "" without a total
  fraction: number | null;
  message: string;
  prefilter: string; // "12 images looked at, 4 without faces skipped", or ""
}

const SCAN_HEADLINES: Record<FaceScanView["state"], string> = {
  idle: "Not scanning",
  running: "Scanning",
  paused: "Paused",
  done: "Finished",
};

// A progress record as plain words; a status the UI does not know is shown
// as the server sent it.
export function describeFaceScan(p: FaceScanProgress): FaceScanView {
  const known = ["idle", "running", "paused", "done"].includes(p.status);
  const state = (known ? p.status : "idle") as FaceScanView["state"];
  const headline = known ? SCAN_HEADLINES[state] : `${SCAN_HEADLINES.idle} (${p.status})`;
  const hasTotal = state !== "idle" && p.total > 0;
  const processed = p.prefilter_processed ?? 0;
  const skipped = p.prefilter_skipped ?? 0;
  return {
    state,
    headline,
    progress: hasTotal ? `${p.current} of ${p.total}` : "",
    fraction: hasTotal ? Math.min(1, Math.max(0, p.current / p.total)) : null,
    message: p.message ?? "",
    prefilter: processed > 0 ? `${processed} image${processed === 1 ? "" : "s"} looked at, ${skipped} without faces skipped` : "",
  };
}

export type ScanControl = "start" | "pause" | "stop" | "rescan";

export function controlFaceScan(action: ScanControl): Promise<{ status: string }> {
  return api.post(`/api/face-scan/${action}`);
}

const SCAN_REPLIES: Record<string, string> = {
  started: "The face scan started.",
  already_running: "A face scan is already running.",
  paused: "The face scan is paused before its next item; Resume lets it go on.",
  resumed: "The face scan goes on.",
  stopped: "The face scan stops after its current item.",
  queue_cleared: "Every item will be scanned again by the next face scan.",
};

export function scanReplyText(status: string): string {
  return SCAN_REPLIES[status] ?? `The server answered "${status}".`;
}

// A start wakes a paused scan too: the server then answers
// "already_running" and the scan goes on with its next item.
export async function resumeFaceScan(): Promise<{ status: string }> {
  const reply = await controlFaceScan("start");
  return reply.status === "already_running" ? { status: "resumed" } : reply;
}

export function scanItemFaces(mediaId: number): Promise<{ status: string }> {
  return api.post(`/api/face-scan/${mediaId}`);
}

// Person suggestions of the face scan.

export type SuggestionStatus = "open" | "confirmed" | "rejected";

export interface PersonSuggestion {
  id: number;
  media_id: number;
  person_id: number;
  confidence: number;
  status: string;
  created_at: string;
  person_name?: string;
  media_title?: string;
  thumb_path?: string;
}

export interface PersonSuggestionStats {
  open: number;
  confirmed: number;
  rejected: number;
}

export function listPersonSuggestions(status: SuggestionStatus): Promise<PersonSuggestion[]> {
  return api.get<PersonSuggestion[]>(`/api/suggestions?status=${encodeURIComponent(status)}`);
}

export function decidePersonSuggestion(id: number, decision: "confirm" | "reject"): Promise<{ status: string }> {
  return api.post(`/api/suggestions/${id}/${decision}`);
}

export function reassignPersonSuggestion(id: number, personId: number): Promise<{ status: string }> {
  if (!(personId > 0)) return Promise.reject(new ApiError(400, "Choose the person to assign.", `/api/suggestions/${id}/reassign`));
  return api.post(`/api/suggestions/${id}/reassign`, { person_id: personId });
}

// Confirms the chosen suggestions in the order they are listed; the server
// passes over those no longer open.
export function bulkConfirm(ids: number[]): Promise<{ confirmed: number }> {
  return api.post("/api/suggestions/bulk-confirm", { ids });
}

export function suggestionLabel(s: PersonSuggestion): { person: string; media: string } {
  return { person: s.person_name || `Person #${s.person_id}`, media: s.media_title || `Item #${s.media_id}` };
}

// The chosen ids that are still listed, in the list's order.
export function selectedInOrder(list: PersonSuggestion[], chosen: ReadonlySet<number>): number[] {
  return list.filter((s) => chosen.has(s.id)).map((s) => s.id);
}

// One page of a long list and whether more follow.
export function pageOf<T>(list: T[], page: number, size: number): { items: T[]; pages: number; page: number } {
  const pages = Math.max(1, Math.ceil(list.length / size));
  const current = Math.min(Math.max(0, page), pages - 1);
  return { items: list.slice(current * size, current * size + size), pages, page: current };
}

// Merge proposals and face-scan jobs.

export interface MergeSuggestion {
  person_a_id: number;
  person_a_name: string;
  person_a_img: string | null;
  person_b_id: number;
  person_b_name: string;
  person_b_img: string | null;
}

// The persons page's merge form, opened with a pair filled in.
export function mergeLink(m: MergeSuggestion): string {
  return `/persons?keep=${m.person_a_id}&merge=${m.person_b_id}`;
}

export interface MergeChoice {
  keep: number;
  merge: number;
}

// The pair named in the persons page's address, when it names two persons.
export function mergeChoiceFrom(search: URLSearchParams): MergeChoice | null {
  const keep = Number(search.get("keep"));
  const merge = Number(search.get("merge"));
  if (!Number.isInteger(keep) || !Number.isInteger(merge) || keep <= 0 || merge <= 0 || keep === merge) return null;
  return { keep, merge };
}

export function mergePersons(choice: MergeChoice): Promise<{ status: string }> {
  return api.post("/api/persons/merge", { keep_id: choice.keep, merge_id: choice.merge });
}

export interface FaceJob {
  id: number;
  job_type: string;
  status: string;
  progress_current: number;
  progress_total: number;
  created_at: string;
  finished_at: string | null;
}

export function jobProgressText(j: FaceJob): string {
  return j.progress_total > 0 ? `${j.progress_current} of ${j.progress_total}` : "";
}

// Batch filename analysis.

export type StyleValue = "tag" | "pennant" | "off";

export interface StyleSetting {
  key: string;
  label: string;
  fallback: StyleValue;
}

export const STYLE_SETTINGS: StyleSetting[] = [
  { key: "tagStyle_age", label: "Age in the name", fallback: "tag" },
  { key: "tagStyle_country", label: "Country flags in the name", fallback: "pennant" },
  { key: "tagStyle_resolution", label: "Resolution class", fallback: "pennant" },
  { key: "tagStyle_duration", label: "Play time", fallback: "tag" },
  { key: "tagStyle_nsfw", label: "NSFW mark", fallback: "pennant" },
];

export const STYLE_CHOICES: [StyleValue, string][] = [
  ["tag", "tag suggestion"],
  ["pennant", "pennant"],
  ["off", "off"],
];

// The style the server will apply: a missing or empty value means the
// default, "off" and "pennant" mean themselves, anything else a suggestion.
export function styleOf(settings: Record<string, string> | null | undefined, s: StyleSetting): StyleValue {
  const value = settings?.[s.key] ?? "";
  if (value === "") return s.fallback;
  if (value === "off" || value === "pennant") return value;
  return "tag";
}

export function saveStyle(key: string, value: StyleValue): Promise<unknown> {
  return api.post("/api/settings", { key, value });
}

export function startFilenameAnalysis(mediaIds?: number[]): Promise<{ status: string; job: string }> {
  return api.post("/api/ai/batch/parse-filenames", mediaIds && mediaIds.length ? { media_ids: mediaIds } : {});
}

export const PARSE_TASK = "parse_filenames";

export interface ParseRun {
  phase: "waiting" | "running" | "done" | "failed";
  current: number;
  total: number;
  seen: boolean; // the task was listed at least once
  polls: number; // polls since the start without the task
}

export const PARSE_START: ParseRun = { phase: "waiting", current: 0, total: 0, seen: false, polls: 0 };

// How many polls without the task, before it was ever listed, count as a
// run that ended before the first poll (a small library, or nothing to do).
export const PARSE_UNSEEN_POLLS = 3;

// The next state of a started run from one poll of the task list. A
// finished task leaves the list 10 s after its end, so a task that is gone
// once it was seen has finished too.
export function followParseRun(run: ParseRun, tasks: TaskInfo[]): ParseRun {
  if (run.phase === "done" || run.phase === "failed") return run;
  const task = tasks.find((t) => t.id === PARSE_TASK);
  if (!task) {
    if (run.seen) return { ...run, phase: "done" };
    const polls = run.polls + 1;
    return { ...run, polls, phase: polls >= PARSE_UNSEEN_POLLS ? "done" : "waiting" };
  }
  const phase = task.status === "done" ? "done" : task.status === "error" ? "failed" : "running";
  return { phase, current: task.current, total: task.total, seen: true, polls: 0 };
}

export function parseRunText(run: ParseRun): string {
  const files = (n: number) => `${n} file${n === 1 ? "" : "s"}`;
  switch (run.phase) {
    case "waiting":
      return "Started…";
    case "running":
      return run.total > 0 ? `Reading file names: ${run.current} of ${files(run.total)}` : "Reading file names…";
    case "done":
      return `Finished${run.total > 0 ? `: ${files(run.total)} read` : ""}. New tag suggestions wait on the AI jobs page.`;
    case "failed":
      return `The filename analysis failed${run.total > 0 ? ` at ${run.current} of ${files(run.total)}` : ""}.`;
  }
}
