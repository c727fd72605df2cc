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
  // "gone": the server no longer lists the run, which ended unseen (a hidden
  // tab, a restart of the server, a later run of the kind in its place).
  state: "waiting" | "running" | "done" | "failed" | "stopped" | "gone";
  current: number;
  total: number;
  text: string;
}

export function remakeEnded(p: RemakeProgress | null): boolean {
  return p !== null && p.state !== "waiting" && p.state !== "running";
}

// The server writes up to nine fractional digits; Date reads three.
function startedMs(t: TaskInfo): number {
  return Date.parse(t.started_at.replace(/(\.\d{3})\d+/, "$1"));
}

// A run waits its turn behind one of the same kind; the clocks of the page
// and the server are the same machine's, so a second's slack is plenty.
const SLACK_MS = 1000;

// How long a run may stay unlisted, with no run of its kind going before it,
// until the page takes it as gone: a few looks at the task list.
export const GONE_AFTER_MS = 6000;

const WAITING = "Waiting for its turn…";

function countOf(current: number, total: number): string {
  return total > 0 ? `${current} of ${total}` : `${current}`;
}

// The run's task in words; a run that did not make every item says why
// where the server gave its reason.
function describeRun(task: TaskInfo): RemakeProgress {
  const { current, total } = task;
  const count = countOf(current, total);
  // A run that did not make everything says how many were not made and why
  // (the server's message names both); those items keep what they had.
  if (task.status === "error")
    return { state: "failed", current, total, text: task.message ? `${task.message}.` : `Failed after ${count}; the server's log holds the reason.` };
  if (task.status === "stopped") return { state: "stopped", current, total, text: `Stopped by the shutdown: ${task.message ?? `${count} done`}.` };
  if (task.status === "done") {
    const done = total > 0 ? `Done: ${count}.` : "Done: nothing was due.";
    return { state: "done", current, total, text: task.message ? `${done} ${task.message}` : done };
  }
  return { state: "running", current, total, text: total > 0 ? `Working: ${count}…` : "Working…" };
}

// What the page knows of its run between two looks at the task list.
export interface RemakeFollow {
  run: string | null; // the run's started_at, once seen
  last: RemakeProgress | null; // as last seen
  missingSince: number | null; // since when nothing of it is listed
}

export const NOT_SEEN: RemakeFollow = { run: null, last: null, missingSince: null };

// How far the run asked for at `asked` is, from one task list (asked for no
// earlier than the run) and what the looks before it saw; `now` is the
// page's clock.
export function followRemake(
  kind: DerivedKind,
  tasks: TaskInfo[],
  asked: number,
  follow: RemakeFollow,
  now: number,
): { progress: RemakeProgress; follow: RemakeFollow } {
  const listed = tasks.find((t) => t.id === DERIVED[kind].task);
  const ours = listed && (follow.run !== null ? listed.started_at === follow.run : startedMs(listed) >= asked - SLACK_MS) ? listed : null;
  if (ours) {
    const progress = describeRun(ours);
    return { progress, follow: { run: ours.started_at, last: progress, missingSince: null } };
  }
  const waiting = { state: "waiting" as const, current: 0, total: 0, text: WAITING };
  // Behind an earlier run of the kind: its turn comes when that one ends.
  if (follow.run === null && listed?.status === "running") return { progress: waiting, follow: { ...follow, missingSince: null } };
  const missingSince = follow.missingSince ?? now;
  if (follow.run === null && now - missingSince < GONE_AFTER_MS) return { progress: waiting, follow: { ...follow, missingSince } };
  const last = follow.last;
  const text = last
    ? `Ended while this page was not looking, after ${countOf(last.current, last.total)} when last seen; the server no longer lists it.`
    : "The server does not list this run (it may have restarted, or the run ended unseen); what it made shows once the page is read again.";
  return { progress: { state: "gone", current: last?.current ?? 0, total: last?.total ?? 0, text }, follow: { ...follow, missingSince } };
}

// How far the run asked for at `asked` is, from one task list alone.
export function remakeProgress(kind: DerivedKind, tasks: TaskInfo[], asked: number): RemakeProgress {
  return followRemake(kind, tasks, asked, NOT_SEEN, asked).progress;
}
