// Remaking the derived files: thumbnails, preview clips and trickplay sheets,
// of the whole library (the missing ones or all) or of listed items. Each
// request only starts a background run; its progress is the server's task of
// the kind, which the task feed follows.
import { api } from "./api";
import type { TaskInfo } from "./types";

export type DerivedKind = "thumbs" | "previews" | "trickplay";

export const DERIVED: Record<DerivedKind, { task: string; route: string; name: string }> = {
  thumbs: { task: "regen_thumbs", route: "/api/thumbnails/regenerate", name: "thumbnails" },
  previews: { task: "regen_previews", route: "/api/previews/regenerate", name: "preview clips" },
  trickplay: { task: "regen_trickplay", route: "/api/trickplay/regenerate", name: "trickplay sheets" },
};

export interface RemakeRequest {
  ids?: number[];
  only_missing?: boolean;
}

// Starts the run; resolves with the moment it was asked for, which tells the
// run's task from an earlier one of the same kind.
export async function startRemake(kind: DerivedKind, request: RemakeRequest): Promise<number> {
  const asked = Date.now();
  await api.post(DERIVED[kind].route, request);
  return asked;
}

export interface RemakeProgress {
  state: "waiting" | "running" | "done" | "failed";
  current: number;
  total: number;
  text: string;
}

// The server writes up to nine fractional digits; Date reads three.
function startedMs(t: TaskInfo): number {
  return Date.parse(t.started_at.replace(/(\.\d{3})\d+/, "$1"));
}

// A run waits its turn behind one of the same kind; the clocks of the page
// and the server are the same machine's, so a second's slack is plenty.
const SLACK_MS = 1000;

// How far the run asked for at `asked` is, from the task list.
export function remakeProgress(kind: DerivedKind, tasks: TaskInfo[], asked: number): RemakeProgress {
  const task = tasks.find((t) => t.id === DERIVED[kind].task && startedMs(t) >= asked - SLACK_MS);
  if (!task) return { state: "waiting", current: 0, total: 0, text: "Waiting for its turn…" };
  const { current, total } = task;
  const count = total > 0 ? `${current} of ${total}` : `${current}`;
  // A run that did not make everything says how many were not made and why;
  // those keep what they had.
  if (task.status === "error")
    return { state: "failed", current, total, text: task.message ? `${task.message}.` : `Failed after ${count}; the server's log holds the reason.` };
  if (task.status === "stopped") return { state: "failed", current, total, text: `Stopped by the shutdown: ${task.message ?? `${count} done`}.` };
  if (task.status === "done") return { state: "done", current, total, text: total > 0 ? `Done: ${count}.` : "Done: nothing was due." };
  return { state: "running", current, total, text: total > 0 ? `Working: ${count}…` : "Working…" };
}
