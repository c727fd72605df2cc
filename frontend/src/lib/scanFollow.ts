// When the library grid reads its page again while the server scans: at a
// calm rate while a scan or its thumbnails run, and once more when they end,
// so the final state shows without a reload. A scan short enough to start and
// end between two looks at the task list still leaves its finished task
// behind, and that counts as an end too.
import type { TaskInfo } from "./types";

export const SCAN_REFRESH_MS = 4000;

export interface ScanFollow {
  running: boolean;
  lastRefresh: number;
  finished: string[] | null; // the finished runs seen last time; null before the first look
}

export const IDLE_FOLLOW: ScanFollow = { running: false, lastRefresh: 0, finished: null };

// One run of a task: its id and when it started.
function runKey(t: TaskInfo): string {
  return `${t.id}@${t.started_at}`;
}

export function followScan(
  previous: ScanFollow,
  tasks: TaskInfo[],
  isLibraryTask: (t: TaskInfo) => boolean,
  now: number,
  calmMs = SCAN_REFRESH_MS,
): { next: ScanFollow; refresh: boolean } {
  const mine = tasks.filter(isLibraryTask);
  const running = mine.some((t) => t.status === "running");
  const finished = mine.filter((t) => t.status !== "running").map(runKey);
  const newlyFinished = previous.finished !== null && finished.some((k) => !previous.finished!.includes(k));
  if (running && !previous.running && !newlyFinished) return { next: { running, lastRefresh: now, finished }, refresh: false };
  if (running && !newlyFinished) {
    const due = now - previous.lastRefresh >= calmMs;
    return { next: { running, lastRefresh: due ? now : previous.lastRefresh, finished }, refresh: due };
  }
  if (previous.running || newlyFinished) return { next: { running, lastRefresh: now, finished }, refresh: true };
  return { next: { ...previous, running, finished }, refresh: false };
}
