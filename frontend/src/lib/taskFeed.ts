// One poll of the server's task list for the whole page: the header shows
// it, and the views whose content a task changes (the library during a
// scan) follow it. The poll runs while anyone listens.
import { useEffect, useState } from "react";
import { api, errorText } from "./api";
import type { TaskInfo } from "./types";

export const TASK_POLL_MS = 2000;

export interface TaskFeedState {
  tasks: TaskInfo[];
  error: string;
  // False until the first answer (or failure) arrived.
  known: boolean;
  // When the list was asked for (Date.now()): a list asked for before a task
  // was started cannot know that task yet.
  askedAt: number;
}

type Listener = (state: TaskFeedState) => void;

let state: TaskFeedState = { tasks: [], error: "", known: false, askedAt: 0 };
const listeners = new Set<Listener>();
let timer: number | undefined;
let inFlight = false;
let pending = false;

function publish(next: TaskFeedState) {
  state = next;
  listeners.forEach((l) => l(state));
}

async function poll() {
  if (inFlight) return;
  inFlight = true;
  const askedAt = Date.now();
  try {
    const list = await api.get<TaskInfo[]>("/api/tasks/progress");
    publish({ tasks: list ?? [], error: "", known: true, askedAt });
  } catch (err) {
    publish({ ...state, error: errorText(err), known: true });
  } finally {
    inFlight = false;
    if (pending) {
      pending = false;
      void poll();
    }
  }
}

export function subscribeTasks(listener: Listener): () => void {
  listeners.add(listener);
  listener(state);
  if (timer === undefined) {
    void poll();
    timer = window.setInterval(() => void poll(), TASK_POLL_MS);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== undefined) {
      window.clearInterval(timer);
      timer = undefined;
    }
  };
}

// Asks at once instead of at the next tick (after starting a task). A poll
// already under way may have been asked before the task started, so one more
// follows it.
export function pollTasksNow(): void {
  if (inFlight) {
    pending = true;
    return;
  }
  void poll();
}

export function useTaskFeed(): TaskFeedState {
  const [current, setCurrent] = useState<TaskFeedState>(state);
  useEffect(() => subscribeTasks(setCurrent), []);
  return current;
}

// The task lists as they arrive, for code outside a component.
export function onTaskLists(listener: (tasks: TaskInfo[]) => void): () => void {
  return subscribeTasks((s) => listener(s.tasks));
}
