import { ReactNode, useRef } from "react";
import { useDialogFocus } from "../lib/dialogFocus";

// A question before a change that is large or cannot be undone, on the page
// itself: what it does in full sentences, and the choices that belong to it.
// Escape and Cancel leave everything as it was. It holds the keyboard while
// open, Cancel taking the focus first, and gives the focus back on closing.
export function ConfirmDialog({
  title,
  confirmText,
  danger = false,
  onConfirm,
  onCancel,
  children,
}: {
  title: string;
  confirmText: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children: ReactNode;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onCancel, { initial: cancel });
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-dialog" ref={box} tabIndex={-1}>
        <h2 id="confirm-title">{title}</h2>
        {children}
        <div className="dialog-buttons">
          <button type="button" ref={cancel} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={danger ? "danger" : undefined} onClick={onConfirm}>
            {confirmText}
          </button>
        </div>
      </div>
    </div>
  );
}
