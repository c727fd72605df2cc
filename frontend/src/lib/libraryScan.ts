// Starting the library scan. A scan request runs the whole pipeline (import,
// thumbnails, stacks); the scan that the server starts on its own when a
// folder is added imports only, so after adding a folder the UI asks for the
// full scan once that one is done.
import { api } from "./api";
import { onTaskLists, pollTasksNow } from "./taskFeed";
import type { TaskInfo } from "./types";

export const SCAN_TASK = "scan";
// The tasks whose work shows in the library as it goes.
export const LIBRARY_TASKS = ["scan", "scan_thumbs"];

export function isLibraryTask(t: TaskInfo): boolean {
  return LIBRARY_TASKS.includes(t.id);
}

export function libraryTaskRunning(tasks: TaskInfo[]): boolean {
  return tasks.some((t) => isLibraryTask(t) && t.status === "running");
}

// True when this request started a scan, false when one was running already.
export async function startLibraryScan(): Promise<boolean> {
  const reply = await api.post<{ status: string }>("/api/scan");
  return reply?.status === "scan_started";
}

// Asks for a full scan until one starts: while another scan holds the slot,
// it waits (with `waitWhileScanning`) and asks again, a few times at most.
export async function scanWhenFree(
  start: () => Promise<boolean>,
  waitWhileScanning: () => Promise<void>,
  attempts = 5,
): Promise<boolean> {
  for (let i = 0; i < attempts; i++) {
    if (await start()) return true;
    await waitWhileScanning();
  }
  return false;
}

// Resolves once the task list shows no library task running, after at least
// one more look at it.
export function waitWhileScanning(subscribe: (l: (tasks: TaskInfo[]) => void) => () => void, minMs = 1000): Promise<void> {
  return new Promise((resolve) => {
    const since = Date.now();
    let stop: (() => void) | null = null;
    let done = false;
    const finish = () => {
      done = true;
      stop?.();
      resolve();
    };
    stop = subscribe((tasks) => {
      if (!done && Date.now() - since >= minMs && !libraryTaskRunning(tasks)) finish();
    });
    if (done) stop();
  });
}

// Adds a media folder. The server imports its files at once; the full scan
// that follows makes their thumbnails too.
export async function addMediaFolder(path: string): Promise<void> {
  await api.post("/api/media-paths", { path });
}

// Asks for the full scan (import and thumbnails) once the slot is free.
export function fullScan(): Promise<boolean> {
  const start = async () => {
    const started = await startLibraryScan();
    if (started) pollTasksNow();
    return started;
  };
  return scanWhenFree(start, () => waitWhileScanning(onTaskLists));
}
