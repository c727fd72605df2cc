// On a narrow screen the tables stack (style.css): each cell is led by the
// name of its column, copied from the table's head into a data attribute that
// the style sheet shows. It follows tables as pages render them.
export function labelTableCells(root: ParentNode): void {
  root.querySelectorAll("table").forEach((table) => {
    // A head that names its column only for screen readers leads no cell.
    const heads = [...table.querySelectorAll(":scope > thead > tr > th")].map((th) => (th.hasAttribute("data-no-label") ? "" : (th.textContent?.trim() ?? "")));
    if (heads.length === 0) return;
    table.querySelectorAll(":scope > tbody > tr").forEach((row) => {
      [...row.children].forEach((cell, i) => {
        const label = heads[i] ?? "";
        if (label) {
          if (cell.getAttribute("data-label") !== label) cell.setAttribute("data-label", label);
        } else if (cell.hasAttribute("data-label")) cell.removeAttribute("data-label");
      });
    });
  });
}

export function followTableLabels(root: HTMLElement): () => void {
  let frame = 0;
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      labelTableCells(root);
    });
  };
  const observer = new MutationObserver(schedule);
  observer.observe(root, { childList: true, subtree: true, characterData: true });
  schedule();
  return () => {
    observer.disconnect();
    cancelAnimationFrame(frame);
  };
}
