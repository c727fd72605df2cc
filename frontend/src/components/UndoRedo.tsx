import { useEffect, useReducer, useState } from "react";
import { Redo2, Undo2 } from "lucide-react";
import { errorText } from "../lib/api";
import { announceChange, CHANGED_EVENT, history } from "../lib/history";
import { Icon } from "./Icon";
import { useNotices } from "./Notices";

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el?.closest?.("input, textarea, select, [contenteditable=true]");
}

// Undo and redo in the header, naming what they will do; Ctrl+Z and
// Ctrl+Shift+Z outside text fields.
export function UndoRedo() {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [last, setLast] = useState("");
  const { showError, showInfo } = useNotices();
  useEffect(() => history.subscribe(rerender), []);

  async function step(kind: "undo" | "redo") {
    try {
      const what = kind === "undo" ? await history.undo() : await history.redo();
      const text = `${kind === "undo" ? "Undone" : "Redone"}: ${what}`;
      setLast(text);
      showInfo(text);
      announceChange();
    } catch (err) {
      showError(err, kind === "undo" ? "Undo" : "Redo");
      setLast(errorText(err));
    }
  }

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "z" || inTextField(event.target)) return;
      event.preventDefault();
      void step(event.shiftKey ? "redo" : "undo");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const redoLabel = history.redoLabel();
  return (
    <span className="undo-redo">
      <button
        type="button"
        disabled={history.isBusy()}
        onClick={() => step("undo")}
        title={`Undo ${history.undoLabel()} (Ctrl+Z)`}
        aria-label={`Undo ${history.undoLabel()}`}
      >
        <Icon icon={Undo2} /> <span className="label">Undo</span>
      </button>
      <button
        type="button"
        disabled={history.isBusy() || !redoLabel}
        onClick={() => step("redo")}
        title={redoLabel ? `Redo ${redoLabel} (Ctrl+Shift+Z)` : "Nothing to redo"}
        aria-label={redoLabel ? `Redo ${redoLabel}` : "Redo"}
      >
        <Icon icon={Redo2} /> <span className="label">Redo</span>
      </button>
      <span className="sr-only" role="status" data-testid="undo-status">
        {last}
      </span>
    </span>
  );
}

// Reloads when something changed elsewhere (undo, redo, the bulk bar).
export function useChanges(reload: (event: Event) => void) {
  useEffect(() => {
    window.addEventListener(CHANGED_EVENT, reload);
    return () => window.removeEventListener(CHANGED_EVENT, reload);
  }, [reload]);
}
