// Undo and redo as the header offers them. The server journals single edits
// (rating, favourite, organised, a tag added or removed, one item trashed)
// and undoes them itself; bulk edits are not journalled there, so the UI
// keeps the way back for those it made in this tab. One stack holds both, in
// the order the user made them.
import { api } from "./api";

export interface LocalStep {
  label: string;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
}

export type HistoryEntry = { kind: "local"; step: LocalStep } | { kind: "server"; label: string };

export interface ServerJournal {
  undo: () => Promise<string>; // the action the server undid
  redo: () => Promise<string>;
}

const ACTION_WORDS: Record<string, string> = {
  add_tag: "adding a tag",
  remove_tag: "removing a tag",
  rating: "the rating",
  favorite: "the favourite mark",
  organized: "the organised mark",
  trash: "moving to the trash",
};

export function describeAction(action: string): string {
  return ACTION_WORDS[action] ?? action.replace(/_/g, " ");
}

export const CHANGED_EVENT = "mavlet:changed";

export class History {
  private undoStack: HistoryEntry[] = [];
  private redoStack: HistoryEntry[] = [];
  private listeners = new Set<() => void>();
  private busy = false;

  constructor(private readonly server: ServerJournal) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const l of this.listeners) l();
  }

  recordLocal(step: LocalStep) {
    this.undoStack.push({ kind: "local", step });
    this.redoStack = [];
    this.changed();
  }

  recordServer(label: string) {
    this.undoStack.push({ kind: "server", label });
    this.redoStack = [];
    this.changed();
  }

  // What Undo will undo; the server's journal may hold edits from before this
  // tab was opened, so Undo stays possible with nothing recorded here.
  undoLabel(): string {
    const top = this.undoStack[this.undoStack.length - 1];
    if (!top) return "the last saved change";
    return top.kind === "local" ? top.step.label : top.label;
  }

  redoLabel(): string | null {
    const top = this.redoStack[this.redoStack.length - 1];
    if (!top) return null;
    return top.kind === "local" ? top.step.label : top.label;
  }

  canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  isBusy(): boolean {
    return this.busy;
  }

  // Undoes one step and answers what was undone, in words. A failure leaves
  // both stacks as they were.
  async undo(): Promise<string> {
    return this.run(async () => {
      const top = this.undoStack[this.undoStack.length - 1];
      if (top?.kind === "local") {
        await top.step.undo();
        this.undoStack.pop();
        this.redoStack.push(top);
        return top.step.label;
      }
      const action = describeAction(await this.server.undo());
      if (top) this.undoStack.pop();
      this.redoStack.push({ kind: "server", label: action });
      return action;
    });
  }

  async redo(): Promise<string> {
    return this.run(async () => {
      const top = this.redoStack[this.redoStack.length - 1];
      if (!top) throw new Error("Nothing to redo.");
      if (top.kind === "local") await top.step.redo();
      else await this.server.redo();
      this.redoStack.pop();
      this.undoStack.push(top);
      return top.kind === "local" ? top.step.label : top.label;
    });
  }

  private async run(work: () => Promise<string>): Promise<string> {
    if (this.busy) throw new Error("Still busy with the previous undo or redo.");
    this.busy = true;
    this.changed();
    try {
      return await work();
    } finally {
      this.busy = false;
      this.changed();
    }
  }
}

export const history = new History({
  undo: async () => (await api.post<{ action: string }>("/api/undo")).action,
  redo: async () => (await api.post<{ action: string }>("/api/redo")).action,
});

// Tells the grid and the item view to load again after a change made
// elsewhere (undo, redo, the bulk bar); `source` names who made it, so a
// view can tell its own changes from those of others.
export function announceChange(source = "") {
  window.dispatchEvent(new CustomEvent(CHANGED_EVENT, { detail: { source } }));
}

export function changeSource(event: Event): string {
  return (event as CustomEvent<{ source?: string }>).detail?.source ?? "";
}
