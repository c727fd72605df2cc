// One entry of the server's task list as the top bar shows it.

import type { TaskInfo } from "./types";

export interface TaskView {
  id: string;
  label: string;
  state: "running" | "done" | "error" | "other";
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
  if (t.id === "parse_filenames") return "/faces";
  if (isAITask(t)) return "/ai-jobs";
  return null;
}

export function describeTask(t: TaskInfo): TaskView {
  const state = t.status === "running" || t.status === "done" || t.status === "error" ? t.status : "other";
  const failed = state === "error";
  const progress = t.total > 0 ? `${t.current}/${t.total}` : "";
  let count: string;
  if (failed) count = progress ? `failed at ${progress}` : "failed";
  else if (state === "running") count = progress;
  else count = progress && state === "done" ? `${progress} done` : t.status;
  if (!failed && t.eta) count += ` · ${t.eta}`;
  return { id: t.id, label: t.label || t.id, state, count, failed, page: pageOf(t) };
}
