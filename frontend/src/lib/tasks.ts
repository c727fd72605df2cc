// One entry of the server's task list as the top bar shows it.

import type { TaskInfo } from "./types";

export interface TaskView {
  id: string;
  label: string;
  state: "running" | "done" | "error" | "stopped" | "other";
  count: string; // "3/10", the state in words, or ""
  failed: boolean;
  page: string | null; // where the work is followed in more detail
}

// The AI worker reports each job type under "ai_" + the type; the AI batch
// runs and the filename analysis use the type "ai_tagging".
export function isAITask(t: TaskInfo): boolean {
  return t.id.startsWith("ai_") || t.type === "ai_tagging";
}

function pageOf(t: TaskInfo): string | null {
  if (t.id === "face_scan" || t.type === "face_scan") return "/faces";
  if (t.id === "duplicates_scan") return "/curation";
  if (t.id === "parse_filenames") return "/faces";
  if (isAITask(t)) return "/ai-jobs";
  return null;
}

// The UI speaks English; the server names some of its tasks in German. Those
// get the UI's own words, keyed by the task's id, which the server keeps
// stable; a count the server put in brackets stays.
const TASK_WORDS: Record<string, string> = {
  scan: "Media scan",
  scan_thumbs: "Thumbnails",
  duplicates_scan: "Duplicate scan",
  batch_clip: "CLIP analysis",
  parse_filenames: "File-name analysis",
  nsfw_classify: "Content classification",
  ai_thumbnail_select: "Thumbnail choice (AI)",
  ai_clip_analysis: "CLIP analysis",
  ai_scene_detect: "Scene detection",
  ai_semantic_dedup: "Duplicate detection (AI)",
  ai_tag_recommend: "Tag recommendations",
  ai_transcribe: "Subtitles from speech",
  ai_caption: "Description",
  ai_auto_tag: "Auto-tagging (Ollama)",
  regen_thumbs: "Thumbnails (remake)",
  regen_previews: "Preview clips",
  regen_trickplay: "Trickplay sheets",
};

export function taskLabel(t: Pick<TaskInfo, "id" | "label">): string {
  if (t.id.startsWith("convert_")) return "Conversion to MP4";
  const words = TASK_WORDS[t.id];
  if (!words) return t.label || t.id;
  const count = /\((\d+)/.exec(t.label ?? "");
  if (!count) return words;
  const n = Number(count[1]);
  return t.id === "batch_clip" ? `${words} (${n} item${n === 1 ? "" : "s"})` : `${words} (${n})`;
}

export function describeTask(t: TaskInfo): TaskView {
  const known = ["running", "done", "error", "stopped"];
  const state = known.includes(t.status) ? (t.status as TaskView["state"]) : "other";
  const failed = state === "error";
  const progress = t.total > 0 ? `${t.current}/${t.total}` : "";
  let count: string;
  if (failed) count = progress ? `failed at ${progress}` : "failed";
  else if (state === "stopped") count = progress ? `stopped at ${progress}` : "stopped";
  else if (state === "running") count = progress;
  else count = progress && state === "done" ? `${progress} done` : t.status;
  if (!failed && t.eta) count += ` · ${t.eta}`;
  return { id: t.id, label: taskLabel(t), state, count, failed, page: pageOf(t) };
}

// The header shows only work that goes on: a task leaves it when it ends,
// however it ends. Up to STRIP_LIMIT tasks stand in the strip one by one;
// more fold into one summary that opens the list.
export const STRIP_LIMIT = 2;

export interface Strip {
  running: TaskInfo[];
  folded: boolean;
}

export function stripOf(tasks: TaskInfo[]): Strip {
  const running = tasks.filter((t) => t.status === "running");
  return { running, folded: running.length > STRIP_LIMIT };
}

export function summaryText(count: number): string {
  return `${count} task${count === 1 ? "" : "s"} running`;
}

// A task's run: the same id started again is another run.
export function runKey(t: Pick<TaskInfo, "id" | "started_at">): string {
  return `${t.id}@${t.started_at}`;
}

// The runs of `tasks` that failed and are not in `known`; they are added to
// it, so each failure is told once.
// The notice that tells a failed run: the server's reason where it gave one.
export function failureText(t: Pick<TaskInfo, "id" | "label" | "message">): string {
  const label = taskLabel(t);
  return t.message ? `${label} failed: ${t.message}` : `${label} failed; the server's log holds the reason.`;
}

export function newFailures(tasks: TaskInfo[], known: Set<string>): TaskInfo[] {
  const fresh = tasks.filter((t) => t.status === "error" && !known.has(runKey(t)));
  fresh.forEach((t) => known.add(runKey(t)));
  return fresh;
}
