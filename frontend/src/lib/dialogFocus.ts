// A dialog over the page holds the keyboard while it is open: it takes the
// focus, Tab and Shift+Tab go round its own controls, Escape closes it, and
// the focus goes back to where it came from once it closes.
import { RefObject, useEffect, useRef } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Where Tab (or Shift+Tab with `backwards`) moves the focus among a dialog's
// controls, in their order; null where the browser's own move stays inside.
export function tabTarget<T>(controls: T[], active: T | null, backwards: boolean): T | null {
  if (controls.length === 0) return null;
  const at = active === null ? -1 : controls.indexOf(active);
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (at < 0) return backwards ? last : first;
  if (backwards && at === 0) return last;
  if (!backwards && at === controls.length - 1) return first;
  return null;
}

export function useDialogFocus(
  box: RefObject<HTMLElement>,
  onClose: () => void,
  {
    initial,
    returnTo,
  }: {
    // The control that takes the focus first (else the dialog itself).
    initial?: RefObject<HTMLElement>;
    // Where the focus goes on closing (else where it was on opening).
    returnTo?: () => HTMLElement | null;
  } = {},
) {
  const close = useRef(onClose);
  close.current = onClose;
  const back = useRef(returnTo);
  back.current = returnTo;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (initial?.current ?? box.current)?.focus();
    const onKey = (event: KeyboardEvent) => {
      const dialog = box.current;
      if (!dialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        close.current();
        return;
      }
      if (event.key !== "Tab") return;
      const controls = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
      const active = document.activeElement instanceof HTMLElement && dialog.contains(document.activeElement) ? document.activeElement : null;
      const target = tabTarget(controls, active === dialog ? null : active, event.shiftKey);
      if (target) {
        event.preventDefault();
        target.focus();
      } else if (controls.length === 0) {
        event.preventDefault();
      }
    };
    // Before the page's own keys (Escape leaves an item's page).
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      const to = back.current?.() ?? opener;
      if (to?.isConnected) to.focus();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
}
