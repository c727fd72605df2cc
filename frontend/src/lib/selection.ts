// Which cards of the grid are selected. Plain values in, new values out, so the
// rules (Ctrl toggles, Shift selects the run from the last clicked card) are
// testable without a browser.

export interface Selection {
  ids: number[]; // in the order they were selected
  anchor: number | null; // the card a Shift-click extends from
}

export const EMPTY_SELECTION: Selection = { ids: [], anchor: null };

export function isSelected(selection: Selection, id: number): boolean {
  return selection.ids.includes(id);
}

export function toggle(selection: Selection, id: number): Selection {
  const ids = isSelected(selection, id) ? selection.ids.filter((x) => x !== id) : [...selection.ids, id];
  return { ids, anchor: id };
}

// Adds every card between the anchor and `id` (both included) in page order.
// Without an anchor on this page it behaves like a toggle.
export function extendTo(selection: Selection, id: number, pageOrder: number[]): Selection {
  const from = selection.anchor === null ? -1 : pageOrder.indexOf(selection.anchor);
  const to = pageOrder.indexOf(id);
  if (from < 0 || to < 0) return toggle(selection, id);
  const [low, high] = from <= to ? [from, to] : [to, from];
  const run = pageOrder.slice(low, high + 1);
  const ids = [...selection.ids, ...run.filter((x) => !selection.ids.includes(x))];
  return { ids, anchor: selection.anchor };
}

export function selectAll(selection: Selection, pageOrder: number[]): Selection {
  const ids = [...selection.ids, ...pageOrder.filter((x) => !selection.ids.includes(x))];
  return { ids, anchor: selection.anchor };
}

// What a click on a card does: a plain click opens the item (null here), a
// click with Ctrl/Cmd toggles, one with Shift extends; once something is
// selected, a plain click on the checkbox toggles too.
export function applyClick(
  selection: Selection,
  id: number,
  pageOrder: number[],
  modifiers: { ctrl: boolean; shift: boolean; checkbox: boolean },
): Selection | null {
  if (modifiers.shift) return extendTo(selection, id, pageOrder);
  if (modifiers.ctrl || modifiers.checkbox) return toggle(selection, id);
  return null;
}
