// Where the window scrolls to after a navigation: a new page starts at the
// top (or at the element its address names after "#"), Back and Forward
// return to where the user was, and a change of the query alone (a filter,
// a search) leaves the position as it is.
export type ScrollPlan = { kind: "top" } | { kind: "keep" } | { kind: "restore"; y: number } | { kind: "element"; id: string };

export function scrollPlan(
  navigation: "POP" | "PUSH" | "REPLACE",
  previousPath: string | null,
  next: { pathname: string; hash: string },
  saved: number | undefined,
): ScrollPlan {
  if (navigation === "POP") return saved !== undefined ? { kind: "restore", y: saved } : { kind: "top" };
  const id = decodeURIComponent(next.hash.replace(/^#/, ""));
  if (id) return { kind: "element", id };
  if (previousPath === next.pathname) return { kind: "keep" };
  return { kind: "top" };
}
