// Small display helpers.

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const mm = h > 0 ? String(m).padStart(2, "0") : String(m);
  return (h > 0 ? `${h}:` : "") + `${mm}:${String(s).padStart(2, "0")}`;
}

export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// A stored time stamp in the reader's own locale; text that is no date is shown
// as it stands rather than hidden.
export function formatDate(text: string | null | undefined): string {
  if (!text) return "";
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return text;
  return when.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function titleOf(item: { display_title?: string; original_name?: string }): string {
  return item.display_title || item.original_name || "";
}

// Overlay positions of the card elements; the stored layout overrides these.
export const DEFAULT_OVERLAY: Record<string, string> = {
  heart: "TL",
  stars: "TC",
  thumbs: "TR",
  duration: "BR",
  organized: "BL",
  tags: "B",
  pennants: "T",
};
export const OVERLAY_CODES = ["TL", "TC", "TR", "ML", "MC", "MR", "BL", "BC", "BR", "T", "B"];

export function parseOverlay(text: string | null | undefined): Record<string, string> {
  const layout = { ...DEFAULT_OVERLAY };
  if (!text) return layout;
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
        if (typeof value === "string" && OVERLAY_CODES.includes(value)) layout[key] = value;
      }
    }
  } catch {
    // a layout that does not read leaves the defaults
  }
  return layout;
}

// The last part of a stored path: the file's name on disk.
export function fileNameOf(path: string | null | undefined): string {
  if (!path) return "";
  return path.split(/[/\\]/).pop() ?? path;
}

// A container as people name it. The probe reports a family of formats
// ("mov,mp4,m4a,3gp,3g2,mj2"); the file's own extension picks the member,
// else the first one stands for the family.
export function containerName(container: string | null | undefined, path: string): string {
  const family = (container ?? "").split(",").map((f) => f.trim()).filter(Boolean);
  if (family.length === 0) return "";
  const extension = fileNameOf(path).split(".").pop()?.toLowerCase() ?? "";
  const member = family.includes(extension) ? extension : family[0];
  return member.toUpperCase();
}

// "1 rule", "3 rules".
export function countText(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// When the hourly purge deletes a trashed item for good, in words.
export function purgeText(purgeAt: string | null, now: Date): string {
  if (!purgeAt) return "never purged";
  const when = new Date(purgeAt);
  if (Number.isNaN(when.getTime())) return `purge date ${purgeAt}`;
  return when > now ? `will be purged on ${formatDate(purgeAt)}` : `due for purging since ${formatDate(purgeAt)}`;
}
