// The preview of a batch rename: the same placeholder rules as the server, on
// the item fields the UI already has. The server's person and tags come from
// its own lookup, so the preview names the first person and the first three
// tags the UI knows of.

export interface RenameSource {
  id: number;
  original_name: string;
  display_title?: string | null;
  date_created?: string | null;
  rating?: number | null;
  media_type: string;
  path: string;
  tags?: { name: string }[];
  persons?: { name: string }[];
}

export const PLACEHOLDERS = ["{date}", "{year}", "{month}", "{day}", "{title}", "{name}", "{tags}", "{person}", "{rating}", "{type}", "{n}", "{id}"];

const FORBIDDEN = /[/\\:*?"<>|]/g;

export function sanitizeFilename(text: string): string {
  const cleaned = text.replace(FORBIDDEN, "_");
  const points = [...cleaned];
  return points.length > 100 ? points.slice(0, 100).join("") : cleaned;
}

function dayOf(text: string | null | undefined): { year: string; month: string; day: string } {
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? "");
  if (!match) return { year: "0001", month: "01", day: "01" };
  const [, year, month, day] = match;
  const probe = new Date(`${year}-${month}-${day}T00:00:00Z`);
  if (Number.isNaN(probe.getTime()) || probe.getUTCDate() !== Number(day)) return { year: "0001", month: "01", day: "01" };
  return { year, month, day };
}

export function extensionOf(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot) : "";
}

// The new file name of the item at `index` of the list (0-based).
export function previewName(pattern: string, item: RenameSource, index: number, startNumber: number): string {
  const start = startNumber < 1 ? 1 : Math.floor(startNumber);
  const { year, month, day } = dayOf(item.date_created);
  const values: [string, string][] = [
    ["{date}", `${year}-${month}-${day}`],
    ["{year}", year],
    ["{month}", month],
    ["{day}", day],
    ["{title}", sanitizeFilename(item.display_title || item.original_name)],
    ["{name}", sanitizeFilename(item.original_name)],
    ["{tags}", sanitizeFilename((item.tags ?? []).slice(0, 3).map((t) => t.name).join("_"))],
    ["{person}", sanitizeFilename(item.persons?.[0]?.name ?? "")],
    ["{rating}", String(item.rating ?? 0)],
    ["{type}", item.media_type],
    ["{n}", String(index + start).padStart(3, "0")],
    ["{id}", String(item.id)],
  ];
  // One placeholder after the other, so a value holding a later placeholder
  // is replaced too, as the server does.
  let name = pattern.replace(FORBIDDEN, "_");
  for (const [key, value] of values) name = name.split(key).join(value);
  return name + extensionOf(item.path);
}

// Names that occur more than once in the preview: the server would refuse
// all but the first of them ("target exists").
export function clashes(names: string[]): Set<string> {
  const seen = new Set<string>();
  const twice = new Set<string>();
  for (const n of names) (seen.has(n) ? twice : seen).add(n);
  return twice;
}
